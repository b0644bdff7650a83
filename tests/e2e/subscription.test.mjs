// A peer's subscription link: shown in the overview and in the row menu,
// copied, rotated behind a confirmation (the old link then answers like any
// unknown path, the new one serves the profile), and the page a browser gets
// when it opens the link itself.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  Api, baseUrl, dialog, launchBrowser, notice, openPeers, peerRow, standIn, uniqueName, waitForValue, withPage,
} from './support.mjs'

const GiB = 1024 ** 3
const MiB = 1024 ** 2
const CLIPBOARD = { permissions: ['clipboard-read', 'clipboard-write'] }

let browser
let api
before(async () => {
  browser = await launchBrowser()
  api = await Api.open()
})
after(async () => {
  await browser?.close()
})

// The panel's own address stands in when it was given no public one.
function linkOf(subscription) {
  return subscription.url ?? baseUrl + subscription.path
}

function subscriptionOf(peer) {
  return api.get(`/peers/${peer.id}/subscription`)
}

// The link fetched as a client app fetches it (an agent that gets base64).
async function fetchAsApp(link) {
  const answer = await fetch(link, { headers: { 'User-Agent': 'v2rayNG/1.8.5' } })
  return { status: answer.status, body: await answer.text(), headers: answer.headers }
}

// Opens the row's menu and picks `option` (a text or a pattern of the label).
async function menu(page, row, option) {
  await row.getByRole('button', { name: 'More' }).click()
  await page.locator('.n-dropdown-option', { hasText: option }).click()
}

describe('subscription link in the console', () => {
  test('the overview shows, copies and rotates the link; only the new link works afterwards', async (t) => {
    const peer = await api.createPeer({ name: uniqueName('e2e-sub'), secret: 'sub-secret-13579' })
    const first = await subscriptionOf(peer)
    const oldLink = linkOf(first)
    assert.equal((await fetchAsApp(oldLink)).status, 200, 'the link works before the rotation')

    let newLink
    await withPage(t, browser, { context: CLIPBOARD }, async (page) => {
      await openPeers(page)
      await peerRow(page, peer.name).getByRole('button', { name: 'Overview' }).click()
      const block = page.locator('.n-drawer [data-test=subscription]')
      const field = block.locator('textarea[name=subscriptionLink]')
      await waitForValue(field, oldLink)

      await block.getByRole('button', { name: 'Copy' }).click()
      await notice(page, 'Copied').waitFor()
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), oldLink)

      await block.getByRole('button', { name: 'QR code' }).click()
      await block.locator('.qr img').waitFor()

      // Cancelling the confirmation keeps the link.
      await block.getByRole('button', { name: 'Rotate' }).click()
      const confirm = dialog(page).filter({ hasText: peer.name })
      await confirm.getByText('The old link stops working at once').waitFor()
      await confirm.getByRole('button', { name: 'Cancel' }).click()
      await confirm.waitFor({ state: 'detached' })
      assert.equal((await subscriptionOf(peer)).token, first.token)

      await block.getByRole('button', { name: 'Rotate' }).click()
      await confirm.getByRole('button', { name: 'Rotate', exact: true }).click()
      await notice(page, 'New subscription link made').waitFor()
      const second = await subscriptionOf(peer)
      assert.notEqual(second.token, first.token)
      newLink = linkOf(second)
      await waitForValue(field, newLink)
    })

    const old = await fetchAsApp(oldLink)
    assert.equal(old.status, 404)
    assert.equal(old.body, '404')
    const fresh = await fetchAsApp(newLink)
    assert.equal(fresh.status, 200)
    // The subscription carries the same URI as the peer's client link.
    const { url: uri } = await api.get(`/peers/${peer.id}/client-config`)
    assert.equal(Buffer.from(fresh.body, 'base64').toString('utf8'), `${uri}\n`)
  })

  test('the row menu shows the link with its QR code and copies it', async (t) => {
    const peer = await api.createPeer({ name: uniqueName('e2e-submenu'), secret: 'sub-menu-secret-2468' })
    const link = linkOf(await subscriptionOf(peer))
    await withPage(t, browser, { context: CLIPBOARD }, async (page) => {
      await openPeers(page)
      const row = peerRow(page, peer.name)

      await menu(page, row, /^Subscription link$/)
      const modal = page.locator('.subscription-dialog')
      await modal.getByText(`Subscription of peer ${peer.name}`).waitFor()
      await waitForValue(modal.locator('textarea[name=subscriptionLink]'), link)
      // The dialog opens with the QR code drawn.
      await modal.locator('.qr img').waitFor()
      await page.keyboard.press('Escape')
      await modal.waitFor({ state: 'detached' })

      await menu(page, row, 'Copy subscription link')
      await notice(page, 'Copied').waitFor()
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link)
    })
  })
})

describe('subscription page', () => {
  // A peer with counted traffic, a quota and an expiry, so the page has
  // something to show in every line.
  let peer
  let link
  before(async () => {
    const secret = 'sub-page-secret-97531'
    peer = await api.createPeer({
      name: uniqueName('e2e-subpage'),
      secret,
      quotaBytes: 50 * GiB,
      expiresAt: Date.UTC(2031, 5, 15, 12, 0, 0),
    })
    const connected = await standIn.connect(secret)
    assert.equal(connected.ok, true, JSON.stringify(connected))
    // The panel counts the stand-in's rx as download and its tx as upload.
    await standIn.traffic(peer.authId, 512 * MiB, 3 * GiB)
    await standIn.settle()
    // The panel reads the stand-in's counters every 30 s.
    const deadline = Date.now() + 45_000
    for (;;) {
      const counted = await api.peerByName(peer.name)
      if (counted.downloadBytes > 0) break
      assert.ok(Date.now() < deadline, 'the panel never counted the traffic of the stand-in')
      await new Promise((resolve) => setTimeout(resolve, 500))
    }
    link = linkOf(await subscriptionOf(peer))
  })

  test('a browser opening the link sees the link, its QR code, the traffic and import links', async (t) => {
    await withPage(t, browser, { session: 'none', context: { locale: 'en-US' } }, async (page) => {
      const answer = await page.goto(link)
      assert.equal(answer.status(), 200)
      assert.match(answer.headers()['content-type'], /^text\/html/)
      assert.equal(answer.headers()['cache-control'], 'no-store')

      await page.getByText(peer.name).first().waitFor()
      await page.getByText(link, { exact: true }).first().waitFor()

      // The QR code is a drawing of a fair size, not an empty element.
      const box = await page.locator('svg').first().boundingBox()
      assert.ok(box && box.width >= 100 && Math.abs(box.width - box.height) < 2, `QR code box ${JSON.stringify(box)}`)

      // Traffic in the console's units: download, upload, their sum and the quota.
      const values = await page.locator('dd').allInnerTexts()
      for (const shown of ['3 GB', '512 MB', '3.5 GB', '50 GB']) {
        assert.ok(values.includes(shown), `${shown} among ${JSON.stringify(values)}`)
      }
      assert.ok(values.some((value) => value.startsWith('2031-06-15')), `expiry among ${JSON.stringify(values)}`)
      assert.doesNotMatch(await page.locator('body').innerText(), /[а-яё]/i, 'English for an English browser')

      const hrefs = await page.locator('a[href]').evaluateAll((links) => links.map((a) => a.getAttribute('href')))
      const encoded = encodeURIComponent(link)
      for (const start of ['sing-box://import-remote-profile?url=', 'hiddify://import/', 'clash://install-config?url=']) {
        const found = hrefs.find((href) => href.startsWith(start))
        assert.ok(found, `an import link ${start}: ${JSON.stringify(hrefs)}`)
        assert.ok(found.includes(encoded) || found.includes(link), `${found} carries the link`)
      }

      // Nothing runs on the page unless the panel serves it.
      const scripts = await page.locator('script').evaluateAll((all) => all.map((s) => s.src))
      assert.ok(scripts.every((src) => src === '' || src.startsWith(baseUrl)), JSON.stringify(scripts))
    })
  })

  test('a Russian browser gets the page in Russian', async (t) => {
    await withPage(t, browser, { session: 'none', context: { locale: 'ru-RU' } }, async (page) => {
      const answer = await page.goto(link)
      assert.equal(answer.status(), 200)
      await page.getByText(link, { exact: true }).first().waitFor()
      assert.match(await page.locator('body').innerText(), /[а-яё]/i)
    })
  })

  test('an app gets the profile, not the page, from the same link', async () => {
    const answer = await fetchAsApp(link)
    assert.equal(answer.status, 200)
    assert.doesNotMatch(answer.headers.get('content-type'), /html/)
    const usage = answer.headers.get('subscription-userinfo')
    assert.match(usage, /download=\d+/)
    assert.equal(Number(/download=(\d+)/.exec(usage)[1]), (await api.peerByName(peer.name)).downloadBytes)
  })
})
