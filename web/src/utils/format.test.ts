import { describe, expect, it } from 'vitest'
import { formatBytes, formatDateTime, usagePercent } from './format'

describe('formatBytes', () => {
  it.each([
    [-1, 'Unlimited'],
    [-5, 'Unlimited'],
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1 MB'], // 1023.999 KB rounds up into the next unit
    [10 * 1024 ** 3 + 123 * 1024 ** 2, '10.12 GB'],
    [1024 ** 4, '1 TB'],
    [1024 ** 8, '1 YB'],
    [1024 ** 9, '1024 YB'], // no unit past YB
  ])('%d -> %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })

  it('uses the given text for unlimited', () => {
    expect(formatBytes(-1, 'Без ограничений')).toBe('Без ограничений')
  })
})

describe('usagePercent', () => {
  it.each([
    [0, 100, 0],
    [50, 100, 50],
    [899, 1000, 89], // whole percent, not rounded up to the alarm
    [150, 100, 100], // over quota is clamped
    [10, 0, 0], // no quota
    [10, -1, 0], // unlimited
  ])('%d of %d -> %d', (used, quota, percent) => {
    expect(usagePercent(used, quota)).toBe(percent)
  })
})

describe('formatDateTime', () => {
  it('writes local time as year-month-day hour:minute:second with zero padding', () => {
    const ms = new Date(2026, 0, 5, 7, 8, 9).getTime()
    expect(formatDateTime(ms)).toBe('2026-01-05 07:08:09')
  })
})
