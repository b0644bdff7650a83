// The steps of a sign-in: the password, then (for an administrator with a
// second factor) a code from the authenticator app or a recovery code against
// the challenge the password step returned. The challenge lives only here, in
// memory: a reload starts over with the password.
import type { FieldError } from '../api/errors'

export const CHALLENGE_ENDED = 'second_factor_challenge_ended'
export const WRONG_CODE = 'second_factor_invalid'
// The server's lifetime of a challenge, for an answer that leaves it out.
export const DEFAULT_CHALLENGE_SECONDS = 300

export type LoginStep =
  | { step: 'password'; ended: boolean }
  | { step: 'code'; challenge: string; expiresAt: number }

export type CodeStep = Extract<LoginStep, { step: 'code' }>

// The first step; `ended` tells that an earlier challenge has ended, so the
// page says why it asks for the password again.
export function passwordStep(ended = false): LoginStep {
  return { step: 'password', ended }
}

// The code step for the data of a "second factor required" answer, or null
// when it carries no challenge. The expiry is counted on this clock from now.
export function codeStep(data: unknown, now: number): CodeStep | null {
  if (!data || typeof data !== 'object') return null
  const { challenge, expiresIn } = data as Record<string, unknown>
  if (typeof challenge !== 'string' || challenge === '') return null
  const seconds =
    typeof expiresIn === 'number' && Number.isFinite(expiresIn) && expiresIn > 0 ? expiresIn : DEFAULT_CHALLENGE_SECONDS
  return { step: 'code', challenge, expiresAt: now + seconds * 1000 }
}

// Whether a code may still be sent against the challenge of `step`; one that
// has run out would only be refused, so the page goes back to the password.
export function challengeLive(step: LoginStep, now: number): step is CodeStep {
  return step.step === 'code' && now < step.expiresAt
}

// Where a refused code leads: a wrong code keeps the challenge (the error goes
// beside the field); an ended challenge (expired, used, or too many wrong
// codes) goes back to the password step; anything else (the rate limit, the
// network) keeps the step with the error above the form.
export function codeRefused(step: CodeStep, errors: FieldError[] | undefined): { next: LoginStep; where: 'field' | 'above' } {
  const codes = (errors ?? []).map((item) => item.code)
  if (codes.includes(CHALLENGE_ENDED)) return { next: passwordStep(true), where: 'above' }
  if (codes.includes(WRONG_CODE)) return { next: step, where: 'field' }
  return { next: step, where: 'above' }
}
