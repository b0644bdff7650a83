// The administrator's second factor, end to end: enrolment from the profile
// menu (the key read off the page, codes computed here as an authenticator app
// does), the recovery codes shown once, sign-ins with a code and with a
// recovery code, a used code step and a used recovery code refused, a
// challenge ended by five wrong codes, and turning the factor off again, so
// that the later flows of the run sign in with the password alone.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHmac } from 'node:crypto'
import { readFile } from 'node:fs/promises'
import { adminUser, baseUrl, dialog, launchBrowser, login, newPassword, notice, waitForValue, withPage } from './support.mjs'

const STEP_SECONDS = 30

function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'
  let bits = 0
  let value = 0
  const out = []
  for (const c of text.replace(/[\s=]/g, '').toUpperCase()) {
    const index = alphabet.indexOf(c)
    if (index < 0) throw new Error(`not base32: ${c}`)
    value = (value << 5) | index
    bits += 5
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff)
      bits -= 8
    }
  }
  return Buffer.from(out)
}

// The 6-digit code of `step` for `key`: HMAC-SHA1 of the step as 8 bytes,
// dynamic truncation.
function appCode(key, step) {
  const counter = Buffer.alloc(8)
  counter.writeBigUInt64BE(BigInt(step))
  const mac = createHmac('sha1', key).update(counter).digest()
  const at = mac[mac.length - 1] & 0x0f
  const number = ((mac[at] & 0x7f) << 24) | (mac[at + 1] << 16) | (mac[at + 2] << 8) | mac[at + 3]
  return String(number % 1_000_000).padStart(6, '0')
}

function currentStep() {
  return Math.floor(Date.now() / 1000 / STEP_SECONDS)
}

// The codes of one key as an app shows them. The server takes the previous,
// current and next step, each once; `fresh` gives a step after every one used
// so far, waiting for the clock when the next step is already used.
class Authenticator {
  constructor(secret) {
    this.key = base32Decode(secret)
    this.lastStep = -1
  }

  async fresh() {
    const step = Math.max(this.lastStep + 1, currentStep())
    while (step > currentStep() + 1) {
      const nextBoundary = (currentStep() + 1) * STEP_SECONDS * 1000
      await new Promise((resolve) => setTimeout(resolve, nextBoundary - Date.now() + 50))
    }
    this.lastStep = step
    return appCode(this.key, step)
  }

  // The code of the step used last.
  used() {
    return appCode(this.key, this.lastStep)
  }

  // Six digits no step the server takes now would give.
  wrong() {
    const now = currentStep()
    const valid = new Set([now - 1, now, now + 1, now + 2].map((step) => appCode(this.key, step)))
    for (let n = 0; ; n++) {
      const candidate = String((123_456 + n * 7919) % 1_000_000).padStart(6, '0')
      if (!valid.has(candidate)) return candidate
    }
  }
}

let browser
// What the flow learnt, for the clean-up when it stops half way.
const made = { secret: '', recoveryCodes: [], usedRecovery: new Set() }
let authenticator = null

before(async () => {
  // The computation itself, against the example of RFC 6238 (SHA-1, T = 59 s).
  assert.equal(appCode(Buffer.from('12345678901234567890'), 1), '287082')
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await turnOffThroughApi()
})

// Leaves the administrator as the flow found it: when the factor is still on,
// signs in with a recovery code (or a code) and turns it off through the API.
async function turnOffThroughApi() {
  const first = await login(newPassword)
  if (first.code !== 20001) return
  const unused = made.recoveryCodes.filter((code) => !made.usedRecovery.has(code))
  const codes = [...unused]
  const next = async () => codes.shift() ?? (authenticator ? await authenticator.fresh() : '')
  const signedIn = await post('/auth/login/totp', { challenge: first.data.challenge, code: await next() })
  if (signedIn.code !== 20000) throw new Error(`clean-up sign-in: ${JSON.stringify(signedIn)}`)
  const token = `${signedIn.data.tokenType} ${signedIn.data.accessToken}`
  const off = await post('/admin/totp/disable', { password: newPassword, code: await next() }, token)
  if (off.code !== 20000) throw new Error(`clean-up turning off: ${JSON.stringify(off)}`)
}

async function post(path, body, token) {
  const headers = { 'User-Agent': 'kelto-e2e', 'Content-Type': 'application/json;charset=utf-8' }
  if (token) headers.Authorization = token
  for (let attempt = 1; ; attempt++) {
    const answer = await fetch(`${baseUrl}/api${path}`, { method: 'POST', headers, body: JSON.stringify(body) })
    const envelope = await answer.json()
    if (envelope.code !== 429 || attempt === 20) return envelope
    await new Promise((resolve) => setTimeout(resolve, 250))
  }
}

async function openProfileItem(page, label) {
  await page.getByRole('button', { name: new RegExp(adminUser) }).click()
  await page.locator('.n-dropdown-option', { hasText: label }).click()
}

async function signOut(page) {
  await openProfileItem(page, 'Sign out')
  await dialog(page).getByRole('button', { name: 'Sign out' }).click()
  await page.waitForURL(/#\/login/)
}

// The password step; the page then asks for the code.
async function passwordStep(page) {
  await page.locator('input[name=username]').fill(adminUser)
  await page.locator('input[name=password]').fill(newPassword)
  await page.locator('form').getByRole('button', { name: 'Sign in' }).click()
  await page.locator('input[name=code]').waitFor()
  assert.equal(await page.locator('input[name=password]').count(), 0, 'the password form is gone')
}

async function sendCode(page, code) {
  await page.locator('input[name=code]').fill(code)
  await page.getByRole('button', { name: 'Verify' }).click()
}

// A refused code: the page stays on the code step, empties the field (which
// tells this answer from an earlier one) and says why beside it.
async function expectWrongCode(page) {
  await waitForValue(page.locator('input[name=code]'), '')
  await page.locator('.n-form-item-feedback', { hasText: 'Wrong code' }).waitFor()
}

async function expectSignedIn(page) {
  await page.waitForURL((url) => !url.hash.startsWith('#/login'))
  await page.getByRole('button', { name: new RegExp(adminUser) }).waitFor()
}

describe('second factor', () => {
  test('enrols, signs in with a code and with recovery codes, refuses used ones, and turns off', async (t) => {
    await withPage(t, browser, {}, async (page) => {
      await page.goto('/#/')
      await openProfileItem(page, 'Two-factor authentication')
      await page.waitForURL(/#\/two-factor$/)
      const card = page.locator('[data-test=second-factor]')
      await card.locator('[data-test=state]', { hasText: 'Off' }).waitFor()

      // Enrolment: the QR code and the key, confirmed with a code of the key.
      await card.getByRole('button', { name: 'Turn on' }).click()
      await card.locator('.qr img').waitFor()
      const grouped = await card.locator('[data-test=totp-secret]').innerText()
      assert.match(grouped, /^([A-Z2-7]{4} ){7}[A-Z2-7]{4}$/, 'the key in groups of four')
      made.secret = grouped.replace(/\s/g, '')
      authenticator = new Authenticator(made.secret)
      assert.equal(base32Decode(made.secret).length, 20, 'a key of 20 bytes')
      assert.equal((await login(newPassword)).code, 20000, 'not active before the confirmation')

      await card.locator('input[name=confirmCode]').fill(authenticator.wrong())
      await card.getByRole('button', { name: 'Confirm' }).click()
      await waitForValue(card.locator('input[name=confirmCode]'), '')
      await card.locator('.n-form-item-feedback', { hasText: 'Wrong code' }).waitFor()
      await card.locator('input[name=confirmCode]').fill(await authenticator.fresh())
      await card.getByRole('button', { name: 'Confirm' }).click()

      // The recovery codes, once.
      const list = card.locator('[data-test=recovery-codes] li')
      await list.first().waitFor()
      made.recoveryCodes = (await list.allInnerTexts()).map((text) => text.trim())
      assert.equal(made.recoveryCodes.length, 10)
      for (const code of made.recoveryCodes) assert.match(code, /^[a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4}$/)
      assert.equal(new Set(made.recoveryCodes).size, 10, 'ten different codes')
      await card.locator('[data-test=codes-once]', { hasText: 'shown only once' }).waitFor()
      assert.equal(await card.locator('[data-test=totp-secret]').count(), 0, 'the key is gone')

      const downloading = page.waitForEvent('download')
      await card.getByRole('button', { name: 'Download as text' }).click()
      const download = await downloading
      assert.equal(download.suggestedFilename(), `kelto-admin-recovery-codes-${adminUser}.txt`)
      const file = await readFile(await download.path(), 'utf8')
      for (const code of made.recoveryCodes) assert.ok(file.includes(`\n${code}\n`), `${code} in the file`)

      // Leaving before the codes are marked as saved asks first.
      await page.locator('.n-menu-item', { hasText: 'Peers' }).click()
      const leave = dialog(page).filter({ hasText: 'Leave without the recovery codes?' })
      await leave.getByRole('button', { name: 'Cancel' }).click()
      await leave.waitFor({ state: 'detached' })
      assert.match(page.url(), /#\/two-factor$/)
      await card.locator('.n-checkbox', { hasText: 'The recovery codes are saved' }).click()
      await card.getByRole('button', { name: 'Done' }).click()
      await card.locator('[data-test=state]', { hasText: 'On' }).waitFor()
      await card.locator('[data-test=codes-left]', { hasText: '10' }).waitFor()

      const asked = await login(newPassword)
      assert.equal(asked.code, 20001, 'the password alone no longer signs in')
      assert.equal(asked.data.accessToken, undefined)

      // Password, then a code of the app.
      await signOut(page)
      await passwordStep(page)
      await sendCode(page, await authenticator.fresh())
      await expectSignedIn(page)

      // The same step again is refused; a recovery code then signs in on the
      // same challenge.
      await signOut(page)
      await passwordStep(page)
      await sendCode(page, authenticator.used())
      await expectWrongCode(page)
      await sendCode(page, made.recoveryCodes[0].toUpperCase().replace(/-/g, ' '))
      made.usedRecovery.add(made.recoveryCodes[0])
      await expectSignedIn(page)

      // A used recovery code is refused; five wrong codes end the challenge
      // and the page goes back to the password, saying why.
      await signOut(page)
      await passwordStep(page)
      await sendCode(page, made.recoveryCodes[0])
      await expectWrongCode(page)
      for (let wrong = 2; wrong <= 4; wrong++) {
        await sendCode(page, authenticator.wrong())
        await expectWrongCode(page)
        // Paced below the rate limit of the route.
        await page.waitForTimeout(300)
      }
      await sendCode(page, authenticator.wrong())
      await page.getByRole('alert').filter({ hasText: 'The sign-in has ended' }).waitFor()
      await page.locator('input[name=password]').waitFor()
      assert.equal(await page.locator('input[name=code]').count(), 0)
      assert.equal(await page.locator('input[name=username]').inputValue(), adminUser, 'the username stays')

      // Back to the password by choice, then in with another recovery code.
      await passwordStep(page)
      await page.getByRole('button', { name: 'Back to the password' }).click()
      await page.locator('input[name=password]').waitFor()
      await passwordStep(page)
      await sendCode(page, made.recoveryCodes[1])
      made.usedRecovery.add(made.recoveryCodes[1])
      await expectSignedIn(page)

      // Turning it off takes the password and a code. (The refused attempt
      // may spend its recovery code, so the clean-up never counts on it.)
      await openProfileItem(page, 'Two-factor authentication')
      await card.locator('[data-test=codes-left]', { hasText: '8' }).waitFor()
      await card.locator('input[name=password]').fill('not-the-password-1')
      await card.locator('input[name=code]').fill(made.recoveryCodes[2])
      made.usedRecovery.add(made.recoveryCodes[2])
      await card.getByRole('button', { name: 'Turn off' }).click()
      await waitForValue(card.locator('input[name=password]'), '')
      await card.locator('.n-form-item-feedback', { hasText: 'Wrong password' }).waitFor()
      await card.locator('[data-test=state]', { hasText: 'On' }).waitFor()

      await card.locator('input[name=password]').fill(newPassword)
      await card.locator('input[name=code]').fill(await authenticator.fresh())
      await card.getByRole('button', { name: 'Turn off' }).click()
      await notice(page, 'Two-factor authentication is off').waitFor()
      await card.locator('[data-test=state]', { hasText: 'Off' }).waitFor()
    })

    const plain = await login(newPassword)
    assert.equal(plain.code, 20000, 'the password alone signs in again')
    assert.ok(plain.data.accessToken)
  })
})
