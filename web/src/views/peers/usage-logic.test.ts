import { describe, expect, it } from 'vitest'
import { bucketLabels, usageSeries } from './usage-logic'

const HOUR = 3_600_000
const hours = (first: number, n: number) => Array.from({ length: n }, (_, i) => ({ start: first + i * HOUR }))

describe('usage bucket labels', () => {
  it('write hours of one day as HH:mm in the server zone', () => {
    // 09:00 to 12:00 in Moscow (UTC+3) is 06:00 to 09:00 UTC.
    const labels = bucketLabels(hours(Date.UTC(2026, 11, 17, 6), 4), 'hour', 'Europe/Moscow', 'en-US')
    expect(labels).toEqual(['09:00', '10:00', '11:00', '12:00'])
  })

  it('put the day in front when the hours cross midnight, and midnight reads 00:00', () => {
    const labels = bucketLabels(hours(Date.UTC(2026, 11, 17, 19), 3), 'hour', 'Europe/Moscow', 'en-US')
    expect(labels).toEqual(['Dec 17, 22:00', 'Dec 17, 23:00', 'Dec 18, 00:00'])
  })

  it('cross midnight by the server zone, not by UTC', () => {
    // 20:00 to 23:00 UTC is one day in UTC and two in Moscow.
    const buckets = hours(Date.UTC(2026, 11, 17, 20), 4)
    expect(bucketLabels(buckets, 'hour', 'UTC', 'en-US')).toEqual(['20:00', '21:00', '22:00', '23:00'])
    expect(bucketLabels(buckets, 'hour', 'Europe/Moscow', 'en-US')[3]).toBe('Dec 18, 02:00')
  })

  it('write days as dates in the browser locale', () => {
    // Local midnights in Moscow are 21:00 UTC the day before.
    const days = [0, 1, 2].map((i) => ({ start: Date.UTC(2026, 11, 16 + i, 21) }))
    expect(bucketLabels(days, 'day', 'Europe/Moscow', 'en-US')).toEqual(['Dec 17', 'Dec 18', 'Dec 19'])
    expect(bucketLabels(days, 'day', 'Europe/Moscow', 'ru-RU')[0]).toMatch(/^17 дек/)
  })

  it('fall back to the browser zone for a zone the browser does not know', () => {
    const buckets = hours(Date.UTC(2026, 11, 17, 6), 2)
    const labels = bucketLabels(buckets, 'hour', 'Nowhere/Unknown', 'en-US')
    expect(labels).toHaveLength(2)
    expect(labels[1]).toMatch(/\d\d:\d\d$/)
  })

  it('give no labels for no buckets', () => {
    expect(bucketLabels([], 'hour', 'UTC')).toEqual([])
  })
})

describe('usage series', () => {
  it('take the values per bucket and the total of the range', () => {
    const series = usageSeries(
      {
        range: '24h',
        unit: 'hour',
        timeZone: 'UTC',
        buckets: [
          { start: Date.UTC(2026, 0, 1, 10), download: 100, upload: 5 },
          { start: Date.UTC(2026, 0, 1, 11), download: 0, upload: 0 },
        ],
        download: 100,
        upload: 5,
      },
      'en-US',
    )
    expect(series).toEqual({ labels: ['10:00', '11:00'], download: [100, 0], upload: [5, 0], total: 105 })
  })

  it('show zeros, not an error, for a peer without traffic', () => {
    const buckets = hours(Date.UTC(2026, 0, 1, 0), 24).map((b) => ({ ...b, download: 0, upload: 0 }))
    const series = usageSeries({ range: '24h', unit: 'hour', timeZone: 'UTC', buckets, download: 0, upload: 0 }, 'en-US')
    expect(series.labels).toHaveLength(24)
    expect(series.download.every((v) => v === 0)).toBe(true)
    expect(series.total).toBe(0)
  })

  it('take a missing answer or missing buckets as empty', () => {
    expect(usageSeries(null)).toEqual({ labels: [], download: [], upload: [], total: 0 })
    expect(usageSeries({ range: '7d', unit: 'hour', timeZone: 'UTC', buckets: null, download: 0, upload: 0 }).labels).toEqual([])
  })
})
