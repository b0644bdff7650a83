// Text rules of the sign-in, password and peer forms. They mirror the server's
// checks so that a form refuses locally what the server would refuse.

export const CREDENTIAL_MIN = 6
export const CREDENTIAL_MAX = 32
export const PASSWORD_MIN = 6
export const PASSWORD_MAX = 64
export const PASSWORD_MAX_BYTES = 72
export const SECRET_MIN = 6
export const SECRET_MAX = 128

const USERNAME_SYMBOLS = '!@#$%^&*()_+,-./:;<='
const PEER_NAME_SYMBOLS = '!@#$%^&*()_+-='

function isSpace(cp: number): boolean {
  switch (cp) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true
    default:
      return cp >= 0x2000 && cp <= 0x200a
  }
}

// Trims the white space the server trims (which is not quite String.trim:
// U+0085 is space here, U+FEFF is not).
export function trimSpace(text: string): string {
  const points = Array.from(text)
  let begin = 0
  let end = points.length
  while (begin < end && isSpace(points[begin].codePointAt(0)!)) begin++
  while (end > begin && isSpace(points[end - 1].codePointAt(0)!)) end--
  return points.slice(begin, end).join('')
}

function isWordOf(text: string, symbols: string): boolean {
  const trimmed = trimSpace(text)
  if (trimmed.length < CREDENTIAL_MIN || trimmed.length > CREDENTIAL_MAX) return false
  for (const c of trimmed) {
    const ascii = /^[a-zA-Z0-9]$/.test(c)
    if (!ascii && !symbols.includes(c)) return false
  }
  return true
}

export function isValidUsername(text: string): boolean {
  return isWordOf(text, USERNAME_SYMBOLS)
}

export function isValidPeerName(text: string): boolean {
  return isWordOf(text, PEER_NAME_SYMBOLS)
}

function utf8Length(cp: number): number {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4
}

// Code points of `text`, or null when it holds a lone UTF-16 surrogate (which
// has no UTF-8 form and so could never reach the server intact).
function codePoints(text: string): number[] | null {
  const out: number[] = []
  for (const c of text) {
    const cp = c.codePointAt(0)!
    if (cp >= 0xd800 && cp <= 0xdfff) return null
    out.push(cp)
  }
  return out
}

export function isValidAdminPassword(text: string): boolean {
  const points = codePoints(text)
  if (points === null) return false
  if (points.length < PASSWORD_MIN || points.length > PASSWORD_MAX) return false
  let bytes = 0
  for (const cp of points) {
    bytes += utf8Length(cp)
    if (cp === 0 || cp === 0xfeff || (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) === 0xfffe) return false
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false
  }
  return bytes <= PASSWORD_MAX_BYTES
}

// A peer secret is optional (empty: the server generates one); a typed one
// holds 6 to 128 characters after trimming.
export function isValidPeerSecret(text: string): boolean {
  const trimmed = trimSpace(text)
  if (trimmed === '') return true
  const count = Array.from(trimmed).length
  return count >= SECRET_MIN && count <= SECRET_MAX
}
