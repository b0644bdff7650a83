// The rest of a peer row's menu (disable with its confirmation, enable
// without one, reset traffic, release a kick, delete) and the Hysteria2
// page's profile and redacted download.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { Api, dialog, launchBrowser, notice, openPeers, peerRow, uniqueName, withPage } from './support.mjs'

let browser
let api
before(async () => {
  browser = await launchBrowser()
  api = await Api.open()
})
after(async () => {
  await browser?.close()
})

// Opens the row's menu and picks `option`.
async function menu(page, row, option) {
  await row.getByRole('button', { name: 'More' }).click()
  await page.locator('.n-dropdown-option', { hasText: option }).click()
}

// Answers the confirmation that names the peer with its `button`.
async function confirmWith(page, name, button) {
  const confirm = dialog(page).filter({ hasText: name })
  await confirm.getByRole('button', { name: button, exact: true }).click()
  await confirm.waitFor({ state: 'detached' })
}

describe('row actions', () => {
  test('disables, enables, resets traffic, releases a kick and deletes', async (t) => {
    const peer = await api.createPeer({ name: uniqueName('e2e-menu'), secret: 'menu-secret-24680' })
    await withPage(t, browser, {}, async (page) => {
      await openPeers(page)
      const row = peerRow(page, peer.name)

      await menu(page, row, 'Disable')
      await confirmWith(page, peer.name, 'Disable')
      await notice(page, 'Peer changed').waitFor()
      await row.locator('.n-tag', { hasText: /^Disabled$/ }).waitFor()
      assert.equal((await api.get(`/peers/${peer.id}`)).disabled, 1)

      // Enabling asks nothing.
      await menu(page, row, 'Enable')
      await row.locator('.n-tag', { hasText: /^Enabled$/ }).waitFor()
      assert.equal((await api.get(`/peers/${peer.id}`)).disabled, 0)

      await menu(page, row, 'Reset traffic')
      await confirmWith(page, peer.name, 'Reset traffic')
      await notice(page, 'Traffic reset').waitFor()

      await menu(page, row, 'Kick for an hour')
      await confirmWith(page, peer.name, 'Kick for an hour')
      await notice(page, 'Peer kicked until').waitFor()
      assert.ok((await api.get(`/peers/${peer.id}`)).bannedUntil > Date.now())
      await menu(page, row, 'Release kick')
      await notice(page, 'Kick released').waitFor()
      assert.equal((await api.get(`/peers/${peer.id}`)).bannedUntil, 0)

      await menu(page, row, 'Delete')
      await confirmWith(page, peer.name, 'Delete')
      await notice(page, 'Peer deleted').waitFor()
      await row.waitFor({ state: 'detached' })
    })
    assert.equal(await api.peerByName(peer.name), undefined, 'the peer is gone')
  })
})

describe('hysteria page', () => {
  test('shows the profile and downloads the configuration without its secrets', async (t) => {
    await withPage(t, browser, {}, async (page) => {
      await page.goto('/#/hysteria')
      await page.getByText('Keys the panel does not read').waitFor()
      const downloading = page.waitForEvent('download')
      await page.getByRole('button', { name: 'Download configuration' }).click()
      const download = await downloading
      assert.match(download.suggestedFilename(), /^Hysteria2Config-\d{14}\.yaml$/)
      const text = await readFile(await download.path(), 'utf8')
      assert.match(text, /secret: <redacted>/)
      assert.ok(!text.includes(process.env.E2E_STATS_SECRET ?? '\u0000'), 'the Traffic Stats secret is not in it')
    })
  })
})
