// Export of the peers without secrets, downloaded by the browser, and its
// import restoring a deleted peer. The installer's own peer is kept out of
// the import: its name is reserved, so the panel refuses any record of it.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { Api, launchBrowser, notice, openPeers, peerRow, uniqueName, withPage } from './support.mjs'

let browser
let api
before(async () => {
  browser = await launchBrowser()
  api = await Api.open()
})
after(async () => {
  await browser?.close()
})

describe('peer export and import', () => {
  test('exports without secrets and imports the file back', async (t) => {
    const secret = 'transfer-secret-98765'
    const peer = await api.createPeer({
      name: uniqueName('e2e-move'),
      secret,
      remark: 'round trip',
      quotaBytes: 5 * 1024 ** 3,
      maxDevices: 2,
    })

    await withPage(t, browser, {}, async (page) => {
      await openPeers(page)
      const downloading = page.waitForEvent('download')
      await page.getByRole('button', { name: 'Export settings' }).click()
      const download = await downloading
      assert.match(download.suggestedFilename(), /\.json$/)
      const text = await readFile(await download.path(), 'utf8')
      assert.ok(!text.includes(secret), 'the export holds no secret')
      const records = JSON.parse(text)
      assert.ok(records.some((record) => record.name === peer.name), 'the export lists the peer')
      const installer = await api.get('/peers/1')
      const kept = records.filter((record) => record.name !== installer.name)
      assert.equal(kept.length, records.length - 1, 'the export lists the installer peer')

      await api.delete(`/peers/${peer.id}`)
      await page.reload()
      await page.locator('tbody tr.n-data-table-tr').first().waitFor()
      assert.equal(await peerRow(page, peer.name).count(), 0)

      await page.locator('input[type=file]').setInputFiles({
        name: download.suggestedFilename(),
        mimeType: 'application/json',
        buffer: Buffer.from(JSON.stringify(kept)),
      })
      await notice(page, 'Import done').waitFor()
      await peerRow(page, peer.name).getByText('round trip').waitFor()
    })

    const restored = await api.peerByName(peer.name)
    assert.ok(restored, 'the import brought the peer back')
    assert.equal(restored.quotaBytes, 5 * 1024 ** 3)
    assert.equal(restored.maxDevices, 2)
  })

  test('refuses a file that is not .json in the browser', async (t) => {
    await withPage(t, browser, {}, async (page) => {
      await openPeers(page)
      const requests = []
      page.on('request', (request) => {
        if (request.url().includes('/api/peer-import')) requests.push(request.url())
      })
      await page.locator('input[type=file]').setInputFiles({
        name: 'peers.txt',
        mimeType: 'text/plain',
        buffer: Buffer.from('[]'),
      })
      await notice(page, 'Import accepts .json files only').waitFor()
      assert.deepEqual(requests, [])
    })
  })
})
