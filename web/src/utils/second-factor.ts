// Texts of the administrator's second factor: the codes people type, the key
// they type into an app by hand, and the file of recovery codes.

// What a typed code is: the 6 digits of the authenticator app, or a recovery
// code (12 letters a-z and digits 2-7, shown as xxxx-xxxx-xxxx).
export type SecondFactorCode = { kind: 'app' | 'recovery'; value: string }

const APP_CODE = /^[0-9]{6}$/
const RECOVERY_CODE = /^[a-z2-7]{12}$/
// Blanks and hyphens people type or paste between the groups (the server
// ignores them too), including the dashes a word processor puts in.
const SEPARATORS = /[\s\u2010-\u2015\u2212-]+/gu

// The code in the form sent to the server, or null when `text` is neither an
// app code nor a recovery code. Case, blanks and hyphens do not matter. With
// `recovery` false only an app code is taken (the confirmation of an enrolment).
export function parseSecondFactorCode(text: string, recovery = true): SecondFactorCode | null {
  const plain = text.replace(SEPARATORS, '').toLowerCase()
  if (APP_CODE.test(plain)) return { kind: 'app', value: plain }
  if (recovery && RECOVERY_CODE.test(plain)) {
    return { kind: 'recovery', value: `${plain.slice(0, 4)}-${plain.slice(4, 8)}-${plain.slice(8)}` }
  }
  return null
}

// The base32 key in groups of four, for typing it into an app by hand.
export function groupKey(secret: string): string {
  const plain = secret.replace(/\s+/g, '').toUpperCase()
  return (plain.match(/.{1,4}/g) ?? []).join(' ')
}

// The text file of recovery codes: the heading lines, then one code a line.
export function recoveryCodesFile(heading: readonly string[], codes: readonly string[]): string {
  return [...heading, '', ...codes, ''].join('\n')
}

// File name of the recovery codes of `username`; the name keeps only
// characters every file system takes.
export function recoveryCodesFileName(username: string): string {
  const safe = username.replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^[._]+/, '')
  return safe ? `kelto-admin-recovery-codes-${safe}.txt` : 'kelto-admin-recovery-codes.txt'
}
