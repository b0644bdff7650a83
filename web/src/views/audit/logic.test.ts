import { describe, expect, it } from 'vitest'
import ru from '../../i18n/ru'
import en from '../../i18n/en'
import { formatDateTime } from '../../utils/format'
import { AUDIT_ACTIONS, SUMMARY_WORDS, auditFilter, emptyAuditForm, rangeValid, summaryLines, targetText, type Words } from './logic'

const FIELDS: Record<string, string> = { remark: 'Remark', secret: 'Secret', quotaBytes: 'Quota', expiresAt: 'Expiry' }
const words: Words = {
  field: (name) => FIELDS[name],
  changed: 'CHANGED',
  empty: '(empty)',
  yes: 'Yes',
  no: 'No',
  unlimited: 'Unlimited',
  never: 'none',
}

const text = (summary: Record<string, unknown> | null) => summaryLines(summary, words).map((l) => `${l.label}: ${l.text}`)

describe('audit summaries', () => {
  it('write a peer change as old and new values, in the console formats, and a secret as changed', () => {
    const expires = Date.UTC(2031, 5, 15, 12, 0, 0)
    expect(
      text({
        remark: { old: '', new: 'office' },
        quotaBytes: { old: -1, new: 10 * 1024 ** 3 },
        expiresAt: { old: 0, new: expires },
        maxDevices: { old: 3, new: 1 },
        disabled: { old: 0, new: 1 },
        secret: 'changed',
      }),
    ).toEqual([
      'Remark: (empty) → office',
      'Quota: Unlimited → 10 GB',
      `Expiry: Unlimited → ${formatDateTime(expires)}`,
      // Fields without a label keep their own names.
      'maxDevices: 3 → 1',
      'disabled: No → Yes',
      'Secret: CHANGED',
    ])
  })

  it.each([
    ['a kick', { bannedUntil: { old: 0, new: 1_900_000_000_000 } }, [`bannedUntil: none → ${formatDateTime(1_900_000_000_000)}`]],
    ['a traffic reset', { downloadBytes: { old: 1536, new: 0 }, uploadBytes: { old: 0, new: 0 } }, ['downloadBytes: 1.5 KB → 0 Bytes', 'uploadBytes: 0 Bytes → 0 Bytes']],
    ['a settings change', { RESET_TRAFFIC_CRON: { old: '@monthly', new: '' } }, ['RESET_TRAFFIC_CRON: @monthly → (empty)']],
    ['an import', { records: 3, created: 2, updated: 1 }, ['records: 3', 'created: 2', 'updated: 1']],
    ['a value that was absent', { remark: { old: null, new: 'x' } }, ['Remark: - → x']],
    ['an unexpected shape', { list: [1, 2] }, ['list: [1,2]']],
    ['no summary', null, []],
    ['an empty summary', {}, []],
  ])('write %s', (_name, summary, lines) => {
    expect(text(summary as Record<string, unknown> | null)).toEqual(lines)
  })

  it("write the server's words about a second factor in the console's language, and others as sent", () => {
    const russian: Words = { ...words, word: (key) => (ru.audit.word as Record<string, string>)[key] }
    expect(summaryLines({ secondFactor: 'recovery code' }, russian).map((l) => l.text)).toEqual(['код восстановления'])
    expect(summaryLines({ secondFactor: 'a word it does not know' }, russian).map((l) => l.text)).toEqual(['a word it does not know'])
    expect(text({ secondFactor: 'wrong code' })).toEqual(['secondFactor: wrong code'])
    for (const key of Object.values(SUMMARY_WORDS)) {
      expect(typeof (ru.audit.word as Record<string, string>)[key]).toBe('string')
      expect(typeof (en.audit.word as Record<string, string>)[key]).toBe('string')
    }
  })

  it('never echo what stands in for a secret, whatever the field', () => {
    for (const field of ['password', 'subscriptionToken', 'username']) {
      expect(text({ [field]: 'changed' })).toEqual([`${field}: CHANGED`])
    }
  })
})

describe('audit filters', () => {
  it('send nothing for an empty form', () => {
    expect(auditFilter(emptyAuditForm())).toEqual({})
  })

  it('send the action, the trimmed administrator and the range, the end through its whole second', () => {
    const from = Date.UTC(2026, 0, 1, 0, 0, 0)
    const to = Date.UTC(2026, 0, 31, 23, 59, 59)
    expect(auditFilter({ action: 'peer_update', admin: '  keltoadmin ', from, to })).toEqual({
      action: 'peer_update',
      admin: 'keltoadmin',
      from,
      to: to + 999,
    })
  })

  it.each([
    [{ from: null, to: null }, true],
    [{ from: 1000, to: null }, true],
    [{ from: null, to: 1000 }, true],
    [{ from: 1000, to: 1000 }, true],
    [{ from: 2000, to: 1000 }, false],
  ])('a range %j is usable: %s', (range, ok) => {
    expect(rangeValid(range)).toBe(ok)
  })

  it('leave out a blank administrator and only one end of a range', () => {
    expect(auditFilter({ action: null, admin: '   ', from: null, to: 5_000 })).toEqual({ to: 5_999 })
  })
})

describe('audit targets', () => {
  it.each([
    [{ targetType: 'peer', targetId: '7', targetName: 'anna-phone' }, 'anna-phone (#7)'],
    [{ targetType: 'peer', targetId: '7', targetName: '' }, '#7'],
    [{ targetType: 'setting', targetId: 'RESET_TRAFFIC_CRON', targetName: 'RESET_TRAFFIC_CRON' }, 'RESET_TRAFFIC_CRON'],
    [{ targetType: 'admin', targetId: '1', targetName: 'keltoadmin' }, 'keltoadmin'],
    [{ targetType: '', targetId: '', targetName: '' }, '-'],
  ])('%j reads %s', (record, shown) => {
    expect(targetText(record)).toBe(shown)
  })
})

describe('audit actions', () => {
  it.each([...AUDIT_ACTIONS])('%s has a name in both languages', (action) => {
    expect(typeof (ru.audit.action as Record<string, string>)[action]).toBe('string')
    expect(typeof (en.audit.action as Record<string, string>)[action]).toBe('string')
  })
})
