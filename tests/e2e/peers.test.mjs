// The peers page against the panel and the Hysteria2 stand-in: the create
// dialog, the online state of a simulated client, the client link, a kick,
// the list as cards at phone width, and a peer's usage chart in its overview.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  Api, dialog, launchBrowser, notice, openPeers, peerCard, peerRow, PHONE, standIn, uniqueName, withPage,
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

  test('lists peers as cards at phone width, with paging, the filters, the empty state and the row menu', async (t) => {
    // One more peer than a page holds, found by a name prefix of their own.
    const prefix = uniqueName('e2e-card')
    const names = Array.from({ length: 11 }, (_, i) => `${prefix}-${String(i).padStart(2, '0')}`)
    for (const name of names) await api.createPeer({ name, remark: 'card' })

    let last
    await withPage(t, browser, { context: PHONE }, async (page) => {
      await openPeers(page)
      assert.equal(await page.locator('.n-data-table').count(), 0, 'no table at phone width')

      await page.getByPlaceholder('Name').fill(prefix)
      await page.getByRole('button', { name: 'Search' }).click()
      const cards = page.locator('.peer-card')
      await page.locator('.peer-cards-pager').getByText('Total: 11').waitFor()
      await cards.nth(9).waitFor()
      assert.equal(await cards.count(), 10, 'a page of ten cards')
      for (const text of await cards.locator('.name').allTextContents()) assert.ok(text.startsWith(prefix), text)

      await page.locator('.peer-cards-pager .n-pagination-item', { hasText: /^2$/ }).click()
      await cards.first().locator('.name', { hasText: prefix }).waitFor()
      await page.waitForFunction(() => document.querySelectorAll('.peer-card').length === 1)
      last = await cards.first().locator('.name').textContent()
      assert.ok(names.includes(last), `page two holds one of the peers: ${last}`)

      // The card's menu acts on its peer.
      const card = peerCard(page, last)
      await card.locator('.n-tag', { hasText: /^Enabled$/ }).waitFor()
      await card.getByRole('button', { name: 'More' }).click()
      await page.locator('.n-dropdown-option', { hasText: /^Disable$/ }).click()
      await dialog(page).filter({ hasText: last }).getByRole('button', { name: 'Disable' }).click()
      await notice(page, 'Peer changed').waitFor()
      await card.locator('.n-tag', { hasText: /^Disabled$/ }).waitFor()

      await page.getByPlaceholder('Name').fill(`${prefix}-none`)
      await page.getByRole('button', { name: 'Search' }).click()
      await page.locator('.peer-cards-empty', { hasText: 'No peers' }).waitFor()
      assert.equal(await cards.count(), 0)

      // Wider again, the same page of the list is a table.
      await page.getByPlaceholder('Name').fill(prefix)
      await page.getByRole('button', { name: 'Search' }).click()
      await card.waitFor()
      await page.setViewportSize({ width: 1366, height: 860 })
      await peerRow(page, last).locator('.n-tag', { hasText: /^Disabled$/ }).waitFor()
      assert.equal(await cards.count(), 0, 'no cards on a wide screen')
    })

    const disabled = (await Promise.all(names.map((name) => api.peerByName(name)))).filter((peer) => peer.disabled)
    assert.deepEqual(disabled.map((peer) => peer.name), [last], 'the menu disabled its own peer only')
  })

  test("charts a peer's traffic in its overview, per hour or per day as the range asks", async (t) => {
    const MiB = 1024 * 1024
    const secret = 'usage-secret-' + Date.now()
    const peer = await api.createPeer({ name: uniqueName('e2e-usage'), secret })
    const connected = await standIn.connect(secret)
    assert.equal(connected.ok, true, `the panel refused the client: ${JSON.stringify(connected)}`)
    // The panel counts the stand-in's rx as download and its tx as upload.
    await standIn.traffic(peer.authId, 1 * MiB, 3 * MiB)
    await standIn.settle()
    // The panel reads the stand-in's counters every 30 s.
    const deadline = Date.now() + 45_000
    for (;;) {
      const counted = await api.peerByName(peer.name)
      if (counted.downloadBytes > 0) break
      assert.ok(Date.now() < deadline, 'the panel never counted the traffic of the stand-in')
      await new Promise((resolve) => setTimeout(resolve, 500))
    }

    await withPage(t, browser, {}, async (page) => {
      await openPeers(page)
      await peerRow(page, peer.name).getByRole('button', { name: 'Overview' }).click()
      const drawer = page.locator('.n-drawer').filter({ hasText: peer.name })
      const chart = drawer.locator('.usage-chart')
      const total = drawer.locator('[data-test=usage-total]')
      const buckets = async (n) => {
        await page.waitForFunction(
          ([element, wanted]) => element.getAttribute('data-buckets') === String(wanted),
          [await chart.elementHandle(), n],
          { timeout: 15_000 },
        ).catch(async (error) => {
          assert.equal(await chart.getAttribute('data-buckets'), String(n), String(error))
        })
      }

      // The last 24 hours, one bar per hour, with this hour's traffic in it.
      await chart.waitFor()
      await buckets(24)
      await total.getByText('4 MB', { exact: true }).waitFor()
      await drawer.getByText('↓ 3 MB · ↑ 1 MB').waitFor()
      const box = await chart.locator('canvas').boundingBox()
      assert.ok(box && box.width > 200 && box.height > 100, `chart box ${JSON.stringify(box)}`)

      await drawer.locator('.n-radio-button', { hasText: '7 days' }).click()
      await buckets(168)
      await total.getByText('4 MB', { exact: true }).waitFor()

      await drawer.locator('.n-radio-button', { hasText: '30 days' }).click()
      await buckets(30)
      await total.getByText('4 MB', { exact: true }).waitFor()
      await drawer.getByText(/Server time zone: \S+/).waitFor()
    })
  })

  test('shows zeros for a peer without traffic', async (t) => {
    const peer = await api.createPeer({ name: uniqueName('e2e-idle'), secret: 'idle-secret-' + Date.now() })
    await withPage(t, browser, {}, async (page) => {
      await openPeers(page)
      await peerRow(page, peer.name).getByRole('button', { name: 'Overview' }).click()
      const drawer = page.locator('.n-drawer').filter({ hasText: peer.name })
      await drawer.locator('.usage-chart[data-buckets="24"]').waitFor()
      await drawer.locator('[data-test=usage-total]').getByText('0 Bytes', { exact: true }).waitFor()
      assert.equal(await page.locator('.n-message--error-type').count(), 0, 'no error notice')
    })
  })
})
