// The API page: the description the server serves without a token, shown
// route by route; a peer route opened shows its access, its request fields
// with their limits and its error codes, and the filter narrows the routes.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { baseUrl, launchBrowser, withPage } from './support.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

function operation(page, id) {
  return page.locator(`[data-operation="${id}"]`)
}

describe('api description', () => {
  test('is served without a token', async () => {
    const answer = await fetch(`${baseUrl}/api/openapi.json`, { headers: { 'User-Agent': 'kelto-e2e' } })
    assert.equal(answer.status, 200)
    assert.match(answer.headers.get('content-type') ?? '', /^application\/json/)
    const document = await answer.json()
    assert.equal(document.openapi, '3.1.0')
    assert.ok(document.paths['/api/peers/{id}'].patch, 'PATCH /api/peers/{id} is described')
  })

  test('the page shows the routes with their fields, access and error codes', async (t) => {
    await withPage(t, browser, {}, async (page) => {
      await page.goto('/#/api')
      await page.locator('.page-head h2', { hasText: 'API' }).waitFor()
      await page.locator('[data-tag="Peers"] h3', { hasText: 'Peers' }).waitFor()
      for (const id of ['get /healthz', 'post /api/auth/login', 'get /api/peers', 'post /internal/hysteria/auth']) {
        await operation(page, id).waitFor()
      }

      const patch = operation(page, 'patch /api/peers/{id}')
      await patch.locator('.n-collapse-item__header').click()
      await patch.getByText("administrator's token (Bearer)").waitFor()
      const quota = patch.locator('table.fields tr', { has: page.locator('td.name', { hasText: /^quotaBytes$/ }) })
      assert.equal((await quota.locator('td.limits').innerText()).trim(), '≥ -1')
      const name = patch.locator('table.fields tr', { has: page.locator('td.name', { hasText: /^name$/ }) })
      assert.match(await name.locator('td.limits').innerText(), /pattern/)
      await patch.locator('.errors code', { hasText: 'peer_name_taken' }).first().waitFor()
      await patch.locator('.errors code', { hasText: 'session_expired' }).first().waitFor()

      // The login needs no credential.
      const login = operation(page, 'post /api/auth/login')
      await login.locator('.n-collapse-item__header').click()
      await login.getByText('no credential').waitFor()

      await page.locator('input[name=filter]').fill('openapi')
      await operation(page, 'get /api/openapi.json').waitFor()
      assert.equal(await page.locator('[data-operation]').count(), 1)
    })
  })
})
