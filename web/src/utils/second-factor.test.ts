import { describe, expect, it } from 'vitest'
import { groupKey, parseSecondFactorCode, recoveryCodesFile, recoveryCodesFileName } from './second-factor'

describe('parseSecondFactorCode', () => {
  it.each([
    ['six digits', '012345', { kind: 'app', value: '012345' }],
    ['digits with blanks around and between', ' 012 345\t', { kind: 'app', value: '012345' }],
    ['digits with a hyphen', '012-345', { kind: 'app', value: '012345' }],
    ['a recovery code as shown', 'abcd-efgh-2345', { kind: 'recovery', value: 'abcd-efgh-2345' }],
    ['a recovery code in capitals without hyphens', 'ABCDEFGH2345', { kind: 'recovery', value: 'abcd-efgh-2345' }],
    ['a recovery code with blanks and typographic dashes', 'abcd – efgh‐2345 ', { kind: 'recovery', value: 'abcd-efgh-2345' }],
    ['a recovery code of letters only', 'qwerTYUIopas', { kind: 'recovery', value: 'qwer-tyui-opas' }],
  ])('takes %s', (_name, text, code) => {
    expect(parseSecondFactorCode(text)).toEqual(code)
  })

  it.each([
    ['nothing', ''],
    ['blanks only', '   '],
    ['five digits', '12345'],
    ['seven digits', '1234567'],
    ['digits with a letter', '12345a'],
    ['a recovery code with a 1 (not in base32)', 'abcd-efgh-2341'],
    ['a recovery code with an 8', 'abcd-efgh-2348'],
    ['a recovery code one character short', 'abcd-efgh-234'],
    ['a recovery code one character long', 'abcd-efgh-23456'],
    ['other punctuation between groups', 'abcd.efgh.2345'],
    ['full-width digits', '１２３４５６'],
  ])('refuses %s', (_name, text) => {
    expect(parseSecondFactorCode(text)).toBeNull()
  })

  it('takes only app codes when recovery codes are not allowed', () => {
    expect(parseSecondFactorCode('123 456', false)).toEqual({ kind: 'app', value: '123456' })
    expect(parseSecondFactorCode('abcd-efgh-2345', false)).toBeNull()
  })
})

describe('groupKey', () => {
  it.each([
    ['JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', 'JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP'],
    ['jbswy3dpehpk3pxp', 'JBSW Y3DP EHPK 3PXP'],
    ['JBS WY3', 'JBSW Y3'],
    ['', ''],
  ])('%s -> %s', (secret, grouped) => {
    expect(groupKey(secret)).toBe(grouped)
  })
})

describe('recovery codes file', () => {
  it('holds the heading, a blank line and one code a line', () => {
    expect(recoveryCodesFile(['Codes for admin1', 'Each once.'], ['aaaa-bbbb-cccc', 'dddd-eeee-ffff'])).toBe(
      'Codes for admin1\nEach once.\n\naaaa-bbbb-cccc\ndddd-eeee-ffff\n',
    )
  })

  it.each([
    ['keltoadmin', 'kelto-admin-recovery-codes-keltoadmin.txt'],
    ['ad/min:1', 'kelto-admin-recovery-codes-ad_min_1.txt'],
    ['../..', 'kelto-admin-recovery-codes.txt'],
    ['', 'kelto-admin-recovery-codes.txt'],
  ])('names the file of %j %s', (username, name) => {
    expect(recoveryCodesFileName(username)).toBe(name)
  })
})
