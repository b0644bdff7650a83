import { describe, expect, it } from 'vitest'
import { AUDIT_RETENTION_DAYS, storedWhole, UPDATE_HOURS, wholeValid } from './settings-logic'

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
    expect(wholeValid(UPDATE_HOURS, hours)).toBe(valid)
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
    expect(storedWhole(UPDATE_HOURS, value)).toBe(hours)
  })
})

describe('audit retention', () => {
  it.each([
    [null, false],
    [6, false],
    [7, true],
    [90, true],
    [3650, true],
    [3651, false],
    [30.5, false],
  ])('%s days is valid: %s', (days, valid) => {
    expect(wholeValid(AUDIT_RETENTION_DAYS, days)).toBe(valid)
  })

  it.each([
    ['365', 365],
    [' 3650 ', 3650],
    [undefined, 90],
    ['6', 90],
    ['3651', 90],
    ['99999999999', 90],
    ['-30', 90],
  ])('stored %j is shown as %d', (value, days) => {
    expect(storedWhole(AUDIT_RETENTION_DAYS, value)).toBe(days)
  })
})
