// The traffic reset schedule: a preset, saved, and read back after a reload.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { Api, launchBrowser, notice, waitForValue, withPage } from './support.mjs'

let browser
let api
before(async () => {
  browser = await launchBrowser()
  api = await Api.open()
})
after(async () => {
  await browser?.close()
})

async function storedSchedule() {
  const rows = await api.post('/config/listConfig', { keys: ['RESET_TRAFFIC_CRON'] })
  return rows.find((row) => row.key === 'RESET_TRAFFIC_CRON')?.value
}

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
      await notice(page, 'Schedule saved').waitFor()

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
})
