// Both log pages: the panel's own log file and the Hysteria2 journal (read
// through the `journalctl` stand-in the runner puts first on PATH).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, withPage } from './support.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

function rows(page) {
  return page.locator('tbody tr.n-data-table-tr')
}

describe('logs', () => {
  test('the panel log lists records of this run', async (t) => {
    await withPage(t, browser, {}, async (page) => {
      const answer = page.waitForResponse((r) => r.url().includes('/api/log/logSystem'))
      await page.goto('/#/logs/system')
      assert.match((await answer).url(), /numLine=100\b/)
      await page.getByRole('heading', { name: 'Panel log' }).waitFor()
      await rows(page).first().waitFor()
      assert.ok((await rows(page).count()) > 0)
      // Every row has a level tag and a time.
      const first = rows(page).first()
      assert.notEqual((await first.locator('.n-tag').innerText()).trim(), '')
      assert.match(await first.locator('td').nth(2).innerText(), /\d{4}-\d{2}-\d{2}/)

      // Another line count asks again.
      const more = page.waitForResponse((r) => r.url().includes('/api/log/logSystem') && r.url().includes('numLine=300'))
      await page.getByText('300', { exact: true }).click()
      await more
    })
  })

  test('the Hysteria log shows the journal entries', async (t) => {
    await withPage(t, browser, {}, async (page) => {
      await page.goto('/#/logs/hysteria')
      await page.getByRole('heading', { name: 'Hysteria2 log' }).waitFor()
      const table = page.locator('.n-data-table')
      await table.getByText('server up and running').waitFor()
      await table.getByText('e2e journal plain line').waitFor()
      const warning = rows(page).filter({ hasText: 'TCP error' })
      assert.equal((await warning.locator('.n-tag').innerText()).trim().toLowerCase(), 'warn')
      assert.equal(await rows(page).count(), 3)
    })
  })
})
