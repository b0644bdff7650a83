import { describe, expect, it } from 'vitest'
import { isStale, onlineText, sortRisks } from './logic'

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
