// The first sign-in: the initial password, the forced change, the end of the
// old session and a sign-in with the new password.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { adminUser, dialog, initialPassword, launchBrowser, login, newPassword, withPage } from './support.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

async function signIn(page, password) {
  await page.locator('input[name=username]').fill(adminUser)
  await page.locator('input[name=password]').fill(password)
  await page.locator('form').getByRole('button', { name: 'Sign in' }).click()
}

describe('first sign-in', () => {
  test('signs in, changes the forced password and signs in again with the new one', async (t) => {
    const before = await login(initialPassword)
    assert.equal(before.code, 20000, 'the initial password must still be valid: run this flow first')
    assert.equal(before.data.forcePasswordChange, true)

    await withPage(t, browser, { session: 'none' }, async (page) => {
      // Signed out, every page leads to the sign-in page.
      await page.goto('/#/peers')
      await page.waitForURL(/#\/login\?redirect=/)

      await signIn(page, initialPassword)
      await page.waitForURL(/#\/change-password/)
      await page.getByText('Change the initial administrator password').waitFor()

      // While the change is pending, other pages lead back to it.
      await page.goto('/#/settings')
      await page.waitForURL(/#\/change-password\?redirect=.*settings/)

      const fields = page.locator('form input[type=password]')
      await fields.nth(0).fill(initialPassword)
      await fields.nth(1).fill(newPassword)
      await fields.nth(2).fill(newPassword)
      await page.getByRole('button', { name: 'Change password' }).click()

      // The server ended every session of the old password: the next call
      // brings the session-expired notice, which leads to the sign-in page.
      const expired = dialog(page).filter({ hasText: 'Your session has expired' })
      await expired.waitFor()
      await expired.getByRole('button', { name: 'Sign in' }).click()
      await page.waitForURL(/#\/login/)
      await expired.waitFor({ state: 'detached' })

      await signIn(page, initialPassword)
      await page.getByRole('alert').filter({ hasText: 'Wrong username or password' }).waitFor()

      await signIn(page, newPassword)
      // Back where the change was asked for, no longer forced.
      await page.waitForURL(/#\/settings$/)
      await page.locator('input[name=resetCron]').waitFor()
    })

    const afterChange = await login(newPassword)
    assert.equal(afterChange.code, 20000)
    assert.equal(afterChange.data.forcePasswordChange, false)
  })
})
