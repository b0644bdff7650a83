import type { AuditFilter, AuditRecord } from '../../api'
import { formatBytes, formatDateTime } from '../../utils/format'

// Every action the server records, in the order the filter offers them.
export const AUDIT_ACTIONS = [
  'sign_in',
  'sign_in_failed',
  'password_change',
  'peer_create',
  'peer_update',
  'peer_delete',
  'peer_kick',
  'peer_release',
  'peer_traffic_reset',
  'subscription_rotate',
  'peer_import',
  'peer_export',
  'peer_export_secrets',
  'settings_change',
  'hysteria_config_export',
  'log_export',
  'reset_admin',
  'second_factor_enable',
  'second_factor_disable',
] as const

export const AUDIT_PAGE_SIZES = [10, 20, 50, 100]
export const AUDIT_PAGE_SIZE = 20

// What a summary writes in place of a secret, a token or a password.
export const CHANGED = 'changed'
// The client address of what the command line did.
export const COMMAND_LINE = 'command line'

// The filter form; times in ms from the date pickers, null when not set.
export interface AuditForm {
  action: string | null
  admin: string
  from: number | null
  to: number | null
}

export function emptyAuditForm(): AuditForm {
  return { action: null, admin: '', from: null, to: null }
}

// A range whose end lies before its start matches nothing.
export function rangeValid(form: Pick<AuditForm, 'from' | 'to'>): boolean {
  return form.from === null || form.to === null || form.from <= form.to
}

// The filters the server takes, from the form. The pickers work to the
// second, so the end takes in the whole of its last second.
export function auditFilter(form: AuditForm): AuditFilter {
  const filter: AuditFilter = {}
  if (form.action) filter.action = form.action
  const admin = form.admin.trim()
  if (admin !== '') filter.admin = admin
  if (form.from !== null && Number.isFinite(form.from) && form.from > 0) filter.from = Math.floor(form.from)
  if (form.to !== null && Number.isFinite(form.to) && form.to > 0) filter.to = Math.floor(form.to / 1000) * 1000 + 999
  return filter
}

export interface Words {
  // Label of a field of a summary; undefined when there is none.
  field: (name: string) => string | undefined
  changed: string
  empty: string
  yes: string
  no: string
  unlimited: string
  never: string
  // The console's words for a word the server writes in a summary (how a
  // second factor was passed, or why not); undefined keeps the server's.
  word?: (key: string) => string | undefined
}

// The words the server writes as summary values, with their i18n keys
// under audit.word.
export const SUMMARY_WORDS: Record<string, string> = {
  'one-time code': 'oneTimeCode',
  'recovery code': 'recoveryCode',
  'wrong code': 'wrongCode',
  'challenge ended': 'challengeEnded',
  removed: 'removed',
}

const BYTE_FIELDS = new Set(['quotaBytes', 'downloadBytes', 'uploadBytes'])
// Times where 0 means "never ends" and "none" respectively.
const EXPIRY_FIELDS = new Set(['expiresAt'])
const TIME_FIELDS = new Set(['bannedUntil'])
const FLAG_FIELDS = new Set(['disabled'])

// One value of a summary, written as the rest of the console writes it.
export function formatSummaryValue(field: string, value: unknown, words: Words): string {
  if (value === null || value === undefined) return '-'
  if (typeof value === 'number') {
    if (BYTE_FIELDS.has(field)) return formatBytes(value, words.unlimited)
    if (EXPIRY_FIELDS.has(field)) return value > 0 ? formatDateTime(value) : words.unlimited
    if (TIME_FIELDS.has(field)) return value > 0 ? formatDateTime(value) : words.never
    if (FLAG_FIELDS.has(field)) return value ? words.yes : words.no
    return String(value)
  }
  if (typeof value === 'string') {
    if (value === '') return words.empty
    const key = SUMMARY_WORDS[value]
    return (key !== undefined ? words.word?.(key) : undefined) ?? value
  }
  if (typeof value === 'boolean') return value ? words.yes : words.no
  return JSON.stringify(value)
}

function isChange(value: unknown): value is { old?: unknown; new?: unknown } {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && ('old' in value || 'new' in value)
}

export interface SummaryLine {
  field: string
  label: string
  text: string
}

// A summary as lines "label: old → new", "label: value", or "label: changed"
// (translated) for a secret; settings keys keep their own names.
export function summaryLines(summary: Record<string, unknown> | null | undefined, words: Words): SummaryLine[] {
  if (!summary || typeof summary !== 'object') return []
  return Object.entries(summary).map(([field, value]) => {
    const label = words.field(field) ?? field
    let text: string
    if (value === CHANGED) text = words.changed
    else if (isChange(value)) {
      text = `${formatSummaryValue(field, value.old, words)} → ${formatSummaryValue(field, value.new, words)}`
    } else text = formatSummaryValue(field, value, words)
    return { field, label, text }
  })
}

// The target of a row as one text: a peer's name with its id, a setting's
// keys, an administrator's name; "-" for an action without one.
export function targetText(record: Pick<AuditRecord, 'targetType' | 'targetId' | 'targetName'>): string {
  const name = record.targetName ?? ''
  const id = record.targetId ?? ''
  if (record.targetType === 'peer') {
    if (name && id) return `${name} (#${id})`
    return name || (id ? `#${id}` : '-')
  }
  return name || id || '-'
}
