// The audit page: a peer changed in the edit dialog (with a new secret) and a
// setting changed on the settings page come back as rows with their old and
// new values and without any secret; the action, administrator and time
// filters narrow the rows; a failed sign-in is marked, also on the cards at
// phone width; the export downloads the filtered rows as JSON lines.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import {
  Api, adminUser, baseUrl, dialog, launchBrowser, localDateTime, notice, openPeers, peerRow, PHONE, uniqueName,
  waitForValue, withPage,
} from './support.mjs'

let browser
let api
before(async () => {
  browser = await launchBrowser()
  api = await Api.open()
})
after(async () => {
  await browser?.close()
})

// What the flows below changed, for the tests that read the log.
const made = {}

// The table row of the audit page that holds every one of `texts`.
function auditRow(page, ...texts) {
  let row = page.locator('tbody tr.n-data-table-tr')
  for (const text of texts) row = row.filter({ hasText: text })
  return row
}

// Picks `label` in the page's action filter, typed to narrow the list.
async function filterAction(page, label) {
  await page.locator('.action-filter').click()
  await page.keyboard.type(label)
  await page.locator('.n-base-select-option', { hasText: label }).first().click()
}

// Types a time into the date picker `name` ("from" or "to") and takes it.
async function pickTime(page, name, ms) {
  const input = page.locator(`[data-test=${name}] input`)
  await input.click()
  await input.fill(localDateTime(ms))
  await page.keyboard.press('Enter')
}

async function openAudit(page) {
  await page.goto('/#/audit')
  await page.locator('.page-head h2', { hasText: 'Audit log' }).waitFor()
  await page.locator('tbody tr.n-data-table-tr, .audit-card').first().waitFor()
}

// A sign-in with a password that does not match, straight to the API.
async function failedSignIn(username) {
  const answer = await fetch(`${baseUrl}/api/auth/login`, {
    method: 'POST',
    headers: { 'User-Agent': 'kelto-e2e', 'Content-Type': 'application/json;charset=utf-8' },
    body: JSON.stringify({ username, pass: 'not-the-password-1' }),
  })
  const envelope = await answer.json()
  assert.notEqual(envelope.code, 20000, 'the sign-in was refused')
}

describe('audit', () => {
  before(async () => {
    made.secret = `audit-first-secret-${Date.now()}`
    made.newSecret = `audit-second-secret-${Date.now()}`
    made.peer = await api.createPeer({ name: uniqueName('e2e-audit'), remark: 'before the edit', secret: made.secret })
    made.remark = `after ${made.peer.name}`
    const rows = await api.post('/config/listConfig', { keys: ['AUDIT_RETENTION_DAYS'] })
    made.days = rows?.find((row) => row.key === 'AUDIT_RETENTION_DAYS')?.value ?? '90'
    made.newDays = made.days === '120' ? '121' : '120'
  })

  test('shows a peer change and a setting change with old and new values, never a secret', async (t) => {
    await withPage(t, browser, {}, async (page) => {
      // The peer's remark and secret, in the edit dialog.
      await openPeers(page)
      const row = peerRow(page, made.peer.name)
      await row.getByRole('button', { name: 'More' }).click()
      await page.locator('.n-dropdown-option', { hasText: 'Edit' }).click()
      const form = page.locator('.peer-dialog')
      await waitForValue(form.locator('input[name=remark]'), 'before the edit')
      await form.locator('input[name=remark]').fill(made.remark)
      await form.locator('input[name=secret]').fill(made.newSecret)
      await form.getByRole('button', { name: 'Save' }).click()
      await dialog(page).filter({ hasText: 'The secret will be replaced' }).getByRole('button', { name: 'Confirm' }).click()
      await notice(page, 'Peer changed').waitFor()

      // The audit retention, on the settings page.
      await page.goto('/#/settings')
      const days = page.locator('input[name=retentionDays]')
      await waitForValue(days, made.days)
      await days.fill(made.newDays)
      await days.blur()
      await page.getByRole('button', { name: 'Save' }).click()
      await notice(page, 'Settings saved').waitFor()

      await openAudit(page)
      const change = auditRow(page, 'Peer changed', made.peer.name)
      await change.waitFor()
      const changeText = await change.innerText()
      assert.match(changeText, new RegExp(`Remark: before the edit → ${made.remark}`))
      assert.match(changeText, /Secret: changed/)
      assert.match(changeText, new RegExp(`#${made.peer.id}`), 'the target names the peer and its id')
      assert.match(changeText, new RegExp(adminUser), 'the administrator who made it')
      assert.match(changeText, /Success/)

      const setting = auditRow(page, 'Settings changed', `AUDIT_RETENTION_DAYS: ${made.days} → ${made.newDays}`)
      await setting.waitFor()

      // Newest first: the setting was changed after the peer.
      const order = await page.locator('tbody tr.n-data-table-tr').allInnerTexts()
      const settingAt = order.findIndex((text) => text.includes(`AUDIT_RETENTION_DAYS: ${made.days} → ${made.newDays}`))
      const peerAt = order.findIndex((text) => text.includes(made.peer.name) && text.includes('Peer changed'))
      assert.ok(settingAt >= 0 && peerAt > settingAt, `setting row ${settingAt} before the peer row ${peerAt}`)

      const body = await page.locator('body').innerText()
      assert.ok(!body.includes(made.secret), 'the first secret is not on the page')
      assert.ok(!body.includes(made.newSecret), 'the new secret is not on the page')

      // The action filter leaves only that action.
      await filterAction(page, 'Settings changed')
      await auditRow(page, 'Peer changed').first().waitFor({ state: 'detached' })
      await setting.waitFor()
      const actions = await page.locator('tbody tr.n-data-table-tr td:nth-child(4)').allInnerTexts()
      assert.ok(actions.length > 0 && actions.every((text) => text.trim() === 'Settings changed'), JSON.stringify(actions))
    })
    assert.equal((await api.get(`/peers/${made.peer.id}`)).remark, made.remark)
  })

  test('marks a failed sign-in, in the table and on the cards at phone width', async (t) => {
    const intruder = uniqueName('e2e-intruder')
    await failedSignIn(intruder)
    await withPage(t, browser, {}, async (page) => {
      await openAudit(page)
      await page.locator('input[name=admin]').fill(intruder)
      await page.getByRole('button', { name: 'Search' }).click()
      const row = auditRow(page, 'Failed sign-in', intruder)
      await row.waitFor()
      assert.equal(await page.locator('tbody tr.n-data-table-tr').count(), 1, 'only the intruder\'s row')
      await row.locator('.n-tag', { hasText: /^Failed$/ }).waitFor()
      assert.match(await row.getAttribute('class'), /audit-failed/)
    })
    await withPage(t, browser, { context: PHONE }, async (page) => {
      await openAudit(page)
      assert.equal(await page.locator('.n-data-table').count(), 0, 'no table at phone width')
      const card = page.locator('.audit-card', { hasText: intruder })
      await card.waitFor()
      assert.match(await card.getAttribute('class'), /audit-failed/)
      await card.locator('.n-tag', { hasText: /^Failed$/ }).waitFor()
      await card.getByText('Failed sign-in').waitFor()
      // The card fits the screen: nothing wider than the window.
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
      assert.ok(overflow <= 0, `the page is ${overflow} px wider than the phone`)
    })
  })

  test('narrows the rows to a time range, and refuses a range that ends before it starts', async (t) => {
    const intruder = uniqueName('e2e-late')
    const at = Date.now()
    await failedSignIn(intruder)
    await withPage(t, browser, {}, async (page) => {
      await openAudit(page)
      await page.locator('input[name=admin]').fill(intruder)
      await page.getByRole('button', { name: 'Search' }).click()
      const row = auditRow(page, 'Failed sign-in', intruder)
      await row.waitFor()

      // A range from tomorrow holds nothing.
      await pickTime(page, 'from', at + 86_400_000)
      await page.locator('.n-data-table-empty', { hasText: 'No entries' }).waitFor()

      // The minute around the sign-in holds it.
      await pickTime(page, 'from', at - 60_000)
      await pickTime(page, 'to', at + 60_000)
      await row.waitFor()

      // An end before the start is refused in the browser.
      await pickTime(page, 'to', at - 120_000)
      await page.getByText('The end of the range lies before its start').waitFor()
      assert.equal(await page.getByRole('button', { name: 'Search' }).isDisabled(), true)
      assert.equal(await page.getByRole('button', { name: 'Export' }).isDisabled(), true)
      await row.waitFor()
    })
  })

  test('exports the filtered rows as JSON lines without secrets', async (t) => {
    await withPage(t, browser, {}, async (page) => {
      await openAudit(page)
      await filterAction(page, 'Peer changed')
      await auditRow(page, 'Peer changed', made.peer.name).waitFor()
      const downloading = page.waitForEvent('download')
      await page.getByRole('button', { name: 'Export' }).click()
      const download = await downloading
      assert.match(download.suggestedFilename(), /^kelto-audit-.+\.jsonl$/)
      const text = await readFile(await download.path(), 'utf8')
      assert.ok(!text.includes(made.secret) && !text.includes(made.newSecret), 'no secret in the file')
      const rows = text.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line))
      assert.ok(rows.length > 0)
      assert.ok(rows.every((row) => row.action === 'peer_update'), 'only the filtered action')
      const ours = rows.find((row) => row.targetId === String(made.peer.id))
      assert.ok(ours, 'the peer change is in the file')
      assert.deepEqual(ours.summary.remark, { old: 'before the edit', new: made.remark })
      assert.equal(ours.summary.secret, 'changed')
      assert.equal(ours.admin, adminUser)
      assert.equal(ours.outcome, 'ok')
    })
  })

  test('reads in Russian', async (t) => {
    await withPage(t, browser, { language: 'ru' }, async (page) => {
      await page.goto('/#/audit')
      await page.locator('.n-menu-item', { hasText: 'Аудит' }).waitFor()
      await page.locator('.page-head h2', { hasText: 'Журнал аудита' }).waitFor()
      await page.locator('.n-data-table-th', { hasText: 'Администратор' }).first().waitFor()
      await page.locator('tbody tr.n-data-table-tr', { hasText: 'Изменение настроек' }).first().waitFor()
    })
  })
})
