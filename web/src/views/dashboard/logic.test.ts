import { describe, expect, it } from 'vitest'
import { FEW_POINTS, FEW_POINTS_RADIUS, isStale, offsetAxis, onlineText, pointRadius, sampleCount, sortRisks } from './logic'

describe('stale warning', () => {
  it.each([
    [0, 1_000_000, true], // nothing received yet
    [1_000_000, 1_090_000, false], // exactly 90 s
    [1_000_000, 1_090_001, true],
  ])('last success %d, now %d -> %s', (last, now, stale) => {
    expect(isStale(last, now)).toBe(stale)
  })
})

describe('security notices', () => {
  it('put critical ones first and keep the server order otherwise', () => {
    const risks = [
      { key: 'a', severity: 'warning', dismissible: false },
      { key: 'b', severity: 'critical', dismissible: false },
      { key: 'c', severity: 'warning', dismissible: false },
    ]
    expect(sortRisks(risks).map((r) => r.key)).toEqual(['b', 'a', 'c'])
    expect(sortRisks(null)).toEqual([])
  })
})

describe('online counts', () => {
  it('read "?" when the Traffic Stats API is unreachable', () => {
    expect(onlineText(0, false)).toBe('?')
    expect(onlineText(3, true)).toBe('3')
    expect(onlineText(0, true)).toBe('0')
  })
})

describe('dots on short series', () => {
  const samples = (n: number) => Array.from({ length: n }, (_, i) => i)
  it.each([
    ['one sample', [42], FEW_POINTS_RADIUS],
    ['a zero is a sample', [0], FEW_POINTS_RADIUS],
    ['one short of the limit', samples(FEW_POINTS - 1), FEW_POINTS_RADIUS],
    ['at the limit', samples(FEW_POINTS), 0],
    ['a day of 5-minute buckets', samples(289), 0],
    // Gaps are spanned by the line and are not samples: one value among
    // many gaps still needs its dot.
    ['one sample among gaps', [null, null, 7, null, ...Array(20).fill(null)], FEW_POINTS_RADIUS],
    ['gaps between many samples', [...samples(FEW_POINTS), null, null], 0],
    ['no sample at all', [], FEW_POINTS_RADIUS],
  ])('%s', (_, values, radius) => {
    expect(pointRadius(values as (number | null)[])).toBe(radius)
  })

  it('count neither gaps nor values that are not numbers', () => {
    expect(sampleCount([1, null, undefined, Number.NaN, Number.POSITIVE_INFINITY, 0, 3])).toBe(3)
  })

  it('put a lone bucket in the middle of the x axis, not on the y axis', () => {
    expect(offsetAxis(1)).toBe(true)
    expect(offsetAxis(FEW_POINTS - 1)).toBe(true)
    expect(offsetAxis(FEW_POINTS)).toBe(false)
    expect(offsetAxis(61)).toBe(false)
  })
})
