// Pictures of the console for the documentation: the dashboard, the peer list,
// the peer dialog, a peer's overview with its usage chart and the audit log,
// in the light and the dark theme and at phone width, and
// the page a peer's subscription link shows in a browser, saved under stable
// names in docs/screenshots/ (E2E_SCREENSHOTS).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import {
  Api, baseUrl, launchBrowser, localDateTime, openPeers, peerCard, PHONE, screenshotsDir, standIn, withPage,
} from './support.mjs'

const GiB = 1024 ** 3
const DAY = 86_400_000
// A few peers that look like a small installation.
const PEERS = [
  { name: 'office-desk', remark: 'Reception PC', quotaBytes: -1, maxDevices: 2, traffic: [3.1 * GiB, 0.4 * GiB] },
  { name: 'anna-phone', remark: 'Anna, mobile', quotaBytes: 50 * GiB, maxDevices: 3, traffic: [21.7 * GiB, 1.2 * GiB] },
  { name: 'build-server', remark: 'CI runner', quotaBytes: 10 * GiB, maxDevices: 1, traffic: [9.3 * GiB, 0.2 * GiB] },
  { name: 'guest-tablet', remark: '', quotaBytes: 5 * GiB, maxDevices: 1, expiresIn: 7 * DAY },
]

const VARIANTS = [
  { suffix: 'light', context: { colorScheme: 'light', viewport: { width: 1366, height: 860 } } },
  { suffix: 'dark', context: { colorScheme: 'dark', viewport: { width: 1366, height: 860 } } },
  { suffix: 'phone', context: { colorScheme: 'light', ...PHONE } },
]

let browser
let api
before(async () => {
  browser = await launchBrowser()
  api = await Api.open()
  await seed()
})
after(async () => {
  await browser?.close()
})

// Creates the peers (once per installation), connects the ones with traffic
// through the stand-in and waits until the panel has counted their bytes.
async function seed() {
  const moving = []
  for (const [index, fixture] of PEERS.entries()) {
    let peer = await api.peerByName(fixture.name)
    if (!peer) {
      peer = await api.createPeer({
        name: fixture.name,
        remark: fixture.remark,
        secret: `${fixture.name}-secret-${index}`,
        quotaBytes: fixture.quotaBytes,
        maxDevices: fixture.maxDevices,
        expiresAt: fixture.expiresIn ? Date.now() + fixture.expiresIn : 0,
      })
    }
    if (!fixture.traffic) continue
    const connected = await standIn.connect(`${fixture.name}-secret-${index}`)
    assert.equal(connected.ok, true, JSON.stringify(connected))
    const [rx, tx] = fixture.traffic.map(Math.round)
    await standIn.traffic(peer.authId, tx, rx)
    moving.push(peer.name)
  }
  await standIn.settle()
  // The panel reads the stand-in's counters every 30 s.
  const deadline = Date.now() + 45_000
  for (;;) {
    const counted = await Promise.all(moving.map((name) => api.peerByName(name)))
    if (counted.every((peer) => peer.downloadBytes > 0)) return
    assert.ok(Date.now() < deadline, 'the panel never counted the traffic of the stand-in')
    await new Promise((resolve) => setTimeout(resolve, 500))
  }
}

// At phone width every peer is a card with what the table's row shows; the
// demo peers' cards hold their figures and the card's menu opens the peer.
async function checkPhoneCards(page) {
  assert.equal(await page.locator('.n-data-table').count(), 0, 'no table at phone width')
  const list = await api.get('/peers?pageNum=1&pageSize=10&name=anna-phone')
  assert.notEqual(list.onlineState, 'unavailable', 'the stand-in answers the online query')
  const anna = list.records.find((peer) => peer.name === 'anna-phone')
  const card = peerCard(page, 'anna-phone')
  assert.equal(await card.locator('.name').textContent(), 'anna-phone')
  await card.getByText('Anna, mobile').waitFor()
  assert.deepEqual(await card.locator('.n-tag').allTextContents(), ['Enabled', anna.online ? 'Online' : 'Offline'])
  // 21.7 GiB down and 1.2 GiB up of 50 GiB: 45 percent.
  await card.getByText('22.9 GB / 50 GB').waitFor()
  assert.equal(await card.getByRole('progressbar').getAttribute('aria-valuenow'), '45')
  assert.equal(await card.locator('[data-test=devices]').textContent(), `${anna.onlineDevices} / 3`)
  assert.equal(await card.locator('[data-test=expires]').textContent(), 'Unlimited')
  assert.match(await card.locator('[data-test=last-connection]').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/)

  const guest = await api.peerByName('guest-tablet')
  const guestCard = peerCard(page, 'guest-tablet')
  await guestCard.getByText('0 Bytes / 5 GB').waitFor()
  assert.equal(await guestCard.locator('[data-test=devices]').textContent(), `${guest.onlineDevices} / 1`)
  assert.equal(await guestCard.locator('[data-test=expires]').textContent(), localDateTime(guest.expiresAt))
  assert.equal(await guestCard.locator('[data-test=last-connection]').textContent(), '-')

  // The menu holds the actions the table's buttons and menu offer on a wide screen.
  await card.getByRole('button', { name: 'More' }).click()
  const options = page.locator('.n-dropdown-option')
  await options.first().waitFor()
  assert.deepEqual(await options.allTextContents(), [
    'Overview', 'Copy link', 'QR code', 'Subscription link', 'Copy subscription link', 'Edit', 'Disable',
    'Reset traffic', 'Kick for an hour', 'Release kick', 'Delete',
  ])
  await options.filter({ hasText: /^Overview$/ }).click()
  const overview = page.locator('.n-drawer')
  await overview.getByText(anna.authId, { exact: true }).waitFor()
  await page.keyboard.press('Escape')
  await overview.waitFor({ state: 'detached' })
}

function target(name) {
  assert.ok(screenshotsDir, 'E2E_SCREENSHOTS is not set')
  mkdirSync(screenshotsDir, { recursive: true })
  return join(screenshotsDir, name)
}

describe('screenshots', () => {
  for (const variant of VARIANTS) {
    test(`dashboard, peers and peer dialog (${variant.suffix})`, async (t) => {
      await withPage(t, browser, { context: variant.context }, async (page) => {
        const summary = page.waitForResponse((r) => r.url().includes('/api/dashboard/timeseries'))
        await page.goto('/#/')
        await summary
        await page.getByText(/^Updated /).waitFor()
        await page.waitForLoadState('networkidle')
        await page.screenshot({ path: target(`dashboard-${variant.suffix}.png`), fullPage: true, animations: 'disabled' })

        await openPeers(page)
        await page.locator('.name', { hasText: 'anna-phone' }).waitFor()
        await page.waitForLoadState('networkidle')
        await page.screenshot({ path: target(`peers-${variant.suffix}.png`), animations: 'disabled' })
        if (variant.suffix === 'phone') await checkPhoneCards(page)

        await page.getByRole('button', { name: 'Add', exact: true }).click()
        const form = page.locator('.peer-dialog')
        await form.locator('input[name=name]').fill('laptop-maria')
        await form.locator('input[name=remark]').fill('Maria, work laptop')
        await page.screenshot({ path: target(`peer-dialog-${variant.suffix}.png`), animations: 'disabled' })
      })
    })

    test(`peer overview and audit log (${variant.suffix})`, async (t) => {
      await withPage(t, browser, { context: variant.context }, async (page) => {
        await openPeers(page)
        const card = peerCard(page, 'anna-phone')
        if (variant.suffix === 'phone') {
          await card.getByRole('button', { name: 'More' }).click()
          await page.locator('.n-dropdown-option', { hasText: /^Overview$/ }).click()
        } else {
          await page.locator('tbody tr.n-data-table-tr', { has: page.locator('.name', { hasText: 'anna-phone' }) })
            .getByRole('button', { name: 'Overview' }).click()
        }
        const overview = page.locator('.n-drawer')
        await overview.locator('.usage-chart[data-buckets="24"]').waitFor()
        await overview.locator('[data-test=usage-total]').getByText('22.9 GB').waitFor()
        await page.waitForLoadState('networkidle')
        await page.screenshot({ path: target(`peer-overview-${variant.suffix}.png`), animations: 'disabled' })
        await page.keyboard.press('Escape')
        await overview.waitFor({ state: 'detached' })

        await page.goto('/#/audit')
        await page.locator('tbody tr.n-data-table-tr, .audit-card').first().waitFor()
        await page.waitForLoadState('networkidle')
        await page.screenshot({ path: target(`audit-${variant.suffix}.png`), animations: 'disabled' })
      })
    })
  }

  test('subscription page opened in a browser', async (t) => {
    const peer = await api.peerByName('anna-phone')
    const subscription = await api.get(`/peers/${peer.id}/subscription`)
    const link = subscription.url ?? baseUrl + subscription.path
    const looks = [
      { suffix: 'light', context: { colorScheme: 'light', locale: 'en-US', viewport: { width: 1366, height: 860 } } },
      {
        suffix: 'phone',
        context: { colorScheme: 'light', locale: 'en-US', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
      },
    ]
    for (const look of looks) {
      await withPage(t, browser, { session: 'none', context: look.context }, async (page) => {
        const answer = await page.goto(link)
        assert.equal(answer.status(), 200)
        await page.getByText('anna-phone').first().waitFor()
        await page.screenshot({ path: target(`subscription-page-${look.suffix}.png`), fullPage: true, animations: 'disabled' })
      })
    }
  })
})
