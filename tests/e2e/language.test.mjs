// The language switch of the top bar: Russian first, English after the
// switch, and the choice kept across a reload.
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

describe('language', () => {
  test('switches from Russian to English and remembers it', async (t) => {
    await withPage(t, browser, { language: null }, async (page) => {
      await page.goto('/#/peers')
      const heading = page.locator('.page-head h2')
      await heading.getByText('Пиры', { exact: true }).waitFor()
      await page.locator('.n-data-table-th', { hasText: 'Имя' }).first().waitFor()

      await page.locator('.topbar .language-switch').click()
      await page.locator('.n-dropdown-option', { hasText: 'English' }).click()
      await heading.getByText('Peers', { exact: true }).waitFor()
      await page.locator('.n-data-table-th', { hasText: 'Name' }).first().waitFor()
      assert.equal(await page.evaluate(() => localStorage.getItem('language')), 'en')

      await page.reload()
      await heading.getByText('Peers', { exact: true }).waitFor()
    })
  })
})
