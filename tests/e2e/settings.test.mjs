// The settings page: the traffic reset schedule (a preset, saved, and read
// back after a reload) and the interval client apps are told to refresh their
// subscription in.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { Api, baseUrl, launchBrowser, notice, uniqueName, waitForValue, withPage } from './support.mjs'

let browser
let api
before(async () => {
  browser = await launchBrowser()
  api = await Api.open()
})
after(async () => {
  await browser?.close()
})

async function stored(key) {
  const rows = await api.post('/config/listConfig', { keys: [key] })
  return rows?.find((row) => row.key === key)?.value
}

const storedSchedule = () => stored('RESET_TRAFFIC_CRON')
const storedHours = () => stored('SUBSCRIPTION_UPDATE_HOURS')

describe('settings', () => {
  test('saves the weekly preset and shows it after a reload', async (t) => {
    assert.notEqual(await storedSchedule(), '@weekly', 'the schedule starts elsewhere')
    await withPage(t, browser, {}, async (page) => {
      await page.goto('/#/settings')
      const field = page.locator('input[name=resetCron]')
      // The stored value is shown once it has been read.
      await waitForValue(field, await storedSchedule())

      await page.getByRole('button', { name: /Weekly/ }).click()
      await waitForValue(field, '@weekly')
      await page.getByRole('button', { name: 'Save' }).click()
      await notice(page, 'Settings saved').waitFor()

      await page.reload()
      await waitForValue(field, '@weekly')
    })
    assert.equal(await storedSchedule(), '@weekly')
  })

  test('shows the server refusing a schedule it cannot read', async (t) => {
    const before = await storedSchedule()
    await withPage(t, browser, {}, async (page) => {
      await page.goto('/#/settings')
      const field = page.locator('input[name=resetCron]')
      await waitForValue(field, before)
      await field.fill('61 25 * * *')
      await page.getByRole('button', { name: 'Save' }).click()
      await page.locator('.n-message--error-type').waitFor()
    })
    assert.equal(await storedSchedule(), before)
  })

  test('saves the subscription update interval, which client apps then receive', async (t) => {
    assert.notEqual(await storedHours(), '36', 'the interval starts elsewhere')
    await withPage(t, browser, {}, async (page) => {
      await page.goto('/#/settings')
      const field = page.locator('input[name=updateHours]')
      await waitForValue(field, (await storedHours()) ?? '12')
      await field.fill('36')
      await page.getByRole('button', { name: 'Save' }).click()
      await notice(page, 'Settings saved').waitFor()

      await page.reload()
      await waitForValue(field, '36')
    })
    assert.equal(await storedHours(), '36')

    const peer = await api.createPeer({ name: uniqueName('e2e-hours'), secret: 'hours-secret-86420' })
    const subscription = await api.get(`/peers/${peer.id}/subscription`)
    const answer = await fetch(subscription.url ?? baseUrl + subscription.path, { headers: { 'User-Agent': 'v2rayN/6.42' } })
    assert.equal(answer.status, 200)
    assert.equal(answer.headers.get('profile-update-interval'), '36')
  })

  test('refuses an empty interval in the browser', async (t) => {
    const before = await storedHours()
    await withPage(t, browser, {}, async (page) => {
      await page.goto('/#/settings')
      const field = page.locator('input[name=updateHours]')
      await waitForValue(field, before ?? '12')
      // The field takes what was typed when it loses the focus.
      await field.fill('')
      await field.blur()
      await page.getByText('A whole number of hours from 1 to 168').waitFor()
      assert.equal(await page.getByRole('button', { name: 'Save' }).isDisabled(), true)
    })
    assert.equal(await storedHours(), before)
  })
})
