// The peers page against the panel and the Hysteria2 stand-in: the create
// dialog, the online state of a simulated client, the client link and a kick.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { Api, dialog, launchBrowser, notice, openPeers, peerRow, standIn, uniqueName, withPage } from './support.mjs'

let browser
let api
before(async () => {
  browser = await launchBrowser()
  api = await Api.open()
})
after(async () => {
  await browser?.close()
})

// Waits until the stand-in counts `authId` online with `devices` devices
// (0: not listed at all). The control API answers at once; this only bridges
// the time the panel's call to the stand-in takes.
async function standInDevices(authId, devices) {
  for (let attempt = 0; ; attempt++) {
    const online = (await standIn.state()).online[authId] ?? 0
    if (online === devices) return
    if (attempt >= 100) assert.equal(online, devices, `stand-in: devices of ${authId}`)
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

describe('peers', () => {
  test('creates a peer in the dialog with the defaults of a new peer', async (t) => {
    const name = uniqueName('e2e-new')
    await withPage(t, browser, {}, async (page) => {
      await openPeers(page)
      await page.getByRole('button', { name: 'Add', exact: true }).click()
      const form = page.locator('.peer-dialog')
      await form.getByText('New peer').waitFor()

      // The browser checks the name rule before anything is sent.
      await form.locator('input[name=name]').fill('ab')
      await form.getByRole('button', { name: 'Save' }).click()
      await form.locator('.n-form-item-feedback', { hasText: '6 to 32 characters' }).waitFor()

      await form.locator('input[name=name]').fill(name)
      await form.locator('input[name=remark]').fill('made by the browser test')
      await form.locator('input[name=secret]').fill('dialog-secret-123')
      await form.getByRole('button', { name: 'Save' }).click()
      await notice(page, 'Peer created').waitFor()
      await form.waitFor({ state: 'detached' })
      await peerRow(page, name).getByText('made by the browser test').waitFor()
    })

    const peer = await api.peerByName(name)
    assert.ok(peer, 'the peer is listed by the API')
    assert.equal(peer.quotaBytes, -1)
    assert.equal(peer.maxDevices, 3)
    assert.equal(peer.disabled, 0)
    // Expiry one month ahead (allow for the length of the month and the run).
    const days = (peer.expiresAt - Date.now()) / 86_400_000
    assert.ok(days > 27 && days < 32, `expiry ${days} days ahead`)
  })

  test('shows a simulated client online and kicks it', async (t) => {
    const secret = 'kick-secret-' + Date.now()
    const peer = await api.createPeer({ name: uniqueName('e2e-kick'), secret })
    const connected = await standIn.connect(secret)
    assert.equal(connected.ok, true, `the panel refused the client: ${JSON.stringify(connected)}`)
    assert.equal(connected.id, peer.authId)
    await standIn.settle()

    await withPage(t, browser, {}, async (page) => {
      await openPeers(page)
      const row = peerRow(page, peer.name)
      await row.locator('.n-tag', { hasText: /^Online$/ }).waitFor()
      await row.getByText('1 / 3').waitFor()

      await row.getByRole('button', { name: 'More' }).click()
      await page.locator('.n-dropdown-option', { hasText: 'Kick for an hour' }).click()
      const confirm = dialog(page).filter({ hasText: peer.name })
      await confirm.getByRole('button', { name: 'Kick for an hour' }).click()
      await notice(page, 'Peer kicked until').waitFor()
      // The list is read again after the action.
      await row.locator('.n-tag', { hasText: /^Offline$/ }).waitFor()
    })

    await standInDevices(peer.authId, 0)
    const kicks = (await standIn.state()).kicks.flat()
    assert.ok(kicks.includes(peer.authId), 'the panel asked the stand-in to kick the peer')
    const banned = await api.get(`/peers/${peer.id}`)
    const hours = (banned.bannedUntil - Date.now()) / 3_600_000
    assert.ok(hours > 0.9 && hours <= 1, `banned for ${hours} hours`)
    // A banned peer is refused when it tries again.
    assert.equal((await standIn.connect(secret)).ok, false)
  })

  test('copies the client link to the clipboard', async (t) => {
    const peer = await api.createPeer({ name: uniqueName('e2e-link'), secret: 'link-secret-123456' })
    const context = { permissions: ['clipboard-read', 'clipboard-write'] }
    await withPage(t, browser, { context }, async (page) => {
      await openPeers(page)
      await peerRow(page, peer.name).getByRole('button', { name: 'Copy link' }).click()
      await notice(page, 'Copied').waitFor()
      const copied = await page.evaluate(() => navigator.clipboard.readText())
      assert.match(copied, /^hysteria2:\/\//)
      const expected = await api.get(`/peers/${peer.id}/client-config`)
      assert.equal(copied, expected.url)
    })
  })
})
