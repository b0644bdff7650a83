import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import ru from './ru'
import en from './en'

function keys(obj: object, prefix = ''): string[] {
  return Object.entries(obj).flatMap(([k, v]) =>
    v && typeof v === 'object' ? keys(v, `${prefix}${k}.`) : [`${prefix}${k}`],
  )
}

function lookup(obj: object, key: string): unknown {
  return key.split('.').reduce<unknown>((o, k) => (o && typeof o === 'object' ? (o as Record<string, unknown>)[k] : undefined), obj)
}

const ERROR_CODES = [
  'required', 'min', 'max', 'min_length', 'max_length', 'len', 'oneof', 'gt', 'peer_name', 'credential_format',
  'admin_password_format', 'rule_violated', 'validation_failed', 'body_invalid', 'peer_name_taken',
  'peer_name_reserved', 'peer_bootstrap_identity_locked', 'invalid_credentials', 'peer_disconnect_failed',
  'import_file_extension', 'unauthorized', 'session_expired', 'token_invalid', 'account_disabled',
  'second_factor_invalid', 'second_factor_challenge_ended', 'second_factor_enabled', 'second_factor_not_pending',
  'second_factor_not_enabled',
]

// Message keys the server sends for the console to translate.
const SERVER_KEYS = [
  'dashboard.security.hysteriaStopped',
  'dashboard.security.hysteriaStateUnknown',
  'dashboard.security.trafficApiUnavailable',
  'dashboard.error.collectorStale',
  'dashboard.error.trafficApiUnavailable',
]

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return sources(path)
    return /\.(ts|vue)$/.test(name) && !name.endsWith('.test.ts') ? [path] : []
  })
}

describe('dictionaries', () => {
  it('have the same keys in both languages', () => {
    expect(keys(en).sort()).toEqual(keys(ru).sort())
  })

  it.each(ERROR_CODES)('translate the error code %s in both languages', (code) => {
    expect(typeof lookup(ru, `error.code.${code}`)).toBe('string')
    expect(typeof lookup(en, `error.code.${code}`)).toBe('string')
  })

  it.each(SERVER_KEYS)('translate the server key %s', (key) => {
    expect(typeof lookup(ru, key)).toBe('string')
    expect(typeof lookup(en, key)).toBe('string')
  })

  it('hold every literal key the sources ask for', () => {
    const root = join(__dirname, '..')
    const missing: string[] = []
    for (const file of sources(root)) {
      const text = readFileSync(file, 'utf8')
      for (const m of text.matchAll(/\bt\(\s*'([a-zA-Z]+(?:\.[a-zA-Z_]+)+)'/g)) {
        if (typeof lookup(ru, m[1]) !== 'string') missing.push(`${file}: ${m[1]}`)
      }
    }
    expect(missing).toEqual([])
  })

  it('contain no text the message compiler would take for syntax', () => {
    // "@" starts a linked message and "|" separates plural forms.
    const bad = [...keys(ru).map((k) => ['ru', k, lookup(ru, k)]), ...keys(en).map((k) => ['en', k, lookup(en, k)])]
      .filter(([, , v]) => /[@|]/.test(String(v)))
    expect(bad).toEqual([])
  })
})
