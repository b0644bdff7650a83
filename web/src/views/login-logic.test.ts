import { describe, expect, it } from 'vitest'
import { challengeLive, codeRefused, codeStep, passwordStep, type CodeStep } from './login-logic'

const NOW = 1_767_225_600_000

describe('codeStep', () => {
  it('holds the challenge and its end on this clock', () => {
    expect(codeStep({ challenge: 'c-1', expiresIn: 300 }, NOW)).toEqual({ step: 'code', challenge: 'c-1', expiresAt: NOW + 300_000 })
  })

  it('takes five minutes when the answer leaves the lifetime out or spoils it', () => {
    for (const expiresIn of [undefined, 0, -5, 'x', Number.NaN]) {
      expect(codeStep({ challenge: 'c', expiresIn }, NOW)?.expiresAt).toBe(NOW + 300_000)
    }
  })

  it.each([null, undefined, 'c', {}, { challenge: '' }, { challenge: 42 }, { tokenType: 'Bearer', accessToken: 'x' }])(
    'finds no challenge in %j',
    (data) => {
      expect(codeStep(data, NOW)).toBeNull()
    },
  )
})

describe('challengeLive', () => {
  const step = codeStep({ challenge: 'c', expiresIn: 300 }, NOW)!
  it('is live until the last millisecond and not at its end', () => {
    expect(challengeLive(step, NOW)).toBe(true)
    expect(challengeLive(step, NOW + 299_999)).toBe(true)
    expect(challengeLive(step, NOW + 300_000)).toBe(false)
  })

  it('is never live on the password step', () => {
    expect(challengeLive(passwordStep(), NOW)).toBe(false)
  })
})

describe('codeRefused', () => {
  const step: CodeStep = { step: 'code', challenge: 'c', expiresAt: NOW + 1000 }
  it.each([
    ['a wrong code keeps the challenge, error at the field', [{ code: 'second_factor_invalid', message: 'wrong code' }], step, 'field'],
    ['an ended challenge goes back to the password', [{ code: 'second_factor_challenge_ended', message: 'sign in again' }], passwordStep(true), 'above'],
    ['the rate limit keeps the challenge, error above', [], step, 'above'],
    ['a validation error keeps the challenge, error above', [{ code: 'required', field: 'code', message: 'x' }], step, 'above'],
  ] as const)('%s', (_name, errors, next, where) => {
    expect(codeRefused(step, [...errors])).toEqual({ next, where })
  })

  it('reads no items as the rate limit', () => {
    expect(codeRefused(step, undefined)).toEqual({ next: step, where: 'above' })
  })
})
