import { describe, expect, it } from 'vitest'
import { storedUpdateHours, updateHoursValid } from './settings-logic'

describe('subscription update interval', () => {
  it.each([
    [null, false],
    [0, false],
    [1, true],
    [12, true],
    [168, true],
    [169, false],
    [1.5, false],
    [-3, false],
    [Number.NaN, false],
  ])('%s hours is valid: %s', (hours, valid) => {
    expect(updateHoursValid(hours)).toBe(valid)
  })

  it.each([
    ['24', 24],
    [' 168 ', 168],
    ['1', 1],
    // Nothing stored, or nothing the server would have accepted: the default applies.
    [undefined, 12],
    ['', 12],
    ['0', 12],
    ['169', 12],
    ['1.5', 12],
    ['12h', 12],
    ['1e2', 12],
  ])('stored %j is shown as %d', (value, hours) => {
    expect(storedUpdateHours(value)).toBe(hours)
  })
})
