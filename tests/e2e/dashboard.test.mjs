// The dashboard's CPU and memory chart right after start, when the panel has
// taken a single host sample: the sample must show as a dot, since a line
// needs two points.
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

// Series colours of the chart (Dashboard.vue).
const CPU = [0xf0, 0xa0, 0x20]
const MEMORY = [0x8a, 0x5c, 0xf6]

// Opaque pixels of `rgb` (within a small tolerance for anti-aliasing) in the
// canvas of the card titled `title`, below its top `skip` share (the legend,
// whose colour boxes are drawn in the series' colours too).
async function pixelsOf(page, title, rgb, skip) {
  const canvas = page.locator('.n-card', { hasText: title }).locator('canvas')
  return canvas.evaluate(
    (element, [rgb, skip]) => {
      const context = element.getContext('2d')
      const top = Math.ceil(element.height * skip)
      const { data } = context.getImageData(0, top, element.width, element.height - top)
      let count = 0
      for (let i = 0; i < data.length; i += 4) {
        const near = Math.abs(data[i] - rgb[0]) + Math.abs(data[i + 1] - rgb[1]) + Math.abs(data[i + 2] - rgb[2]) < 40
        if (near && data[i + 3] > 200) count++
      }
      return count
    },
    [rgb, skip],
  )
}

describe('dashboard', () => {
  test('draws a single CPU and memory sample as a visible dot', async (t) => {
    await withPage(t, browser, {}, async (page) => {
      // The panel's real answer, with its host series cut to one sample as in
      // the first minutes after a start.
      await page.route('**/api/dashboard/timeseries**', async (route) => {
        const answer = await route.fetch()
        const envelope = await answer.json()
        const last = envelope.data.system?.at(-1)
        envelope.data.system = [{ ts: last?.ts ?? envelope.data.collectedAt, cpu: 50, mem: 25 }]
        await route.fulfill({ response: answer, json: envelope })
      })
      const answered = page.waitForResponse((r) => r.url().includes('/api/dashboard/timeseries'))
      await page.goto('/#/')
      await answered
      const card = page.locator('.n-card', { hasText: 'CPU and memory' })
      await card.locator('canvas').waitFor()
      assert.equal(await card.getByText('No data').count(), 0)
      // The chart draws on the next animation frame.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))))

      const skip = 0.2
      const cpu = await pixelsOf(page, 'CPU and memory', CPU, skip)
      const memory = await pixelsOf(page, 'CPU and memory', MEMORY, skip)
      assert.ok(cpu >= 9, `the CPU sample is a dot of its colour (${cpu} pixels)`)
      assert.ok(memory >= 9, `the memory sample is a dot of its colour (${memory} pixels)`)
    })
  })
})
