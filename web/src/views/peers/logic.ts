import type { PeerSave, PeerVo, SubscriptionVo } from '../../api'
import { trimSpace } from '../../utils/credentials'

export const PAGE_SIZES = [10, 20, 30, 50]
export const KICK_MS = 3_600_000
export const IMPORT_MAX_BYTES = 2 * 1024 * 1024
export const QUOTA_UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'] as const
export type QuotaUnit = (typeof QUOTA_UNITS)[number]

// Same wall-clock time one calendar month later (the last day of a shorter
// month when the day does not exist there).
export function oneMonthLater(now: number): number {
  const d = new Date(now)
  const day = d.getDate()
  d.setDate(1)
  d.setMonth(d.getMonth() + 1)
  const last = new Date(d.getFullYear(), d.getMonth() + 1, 0).getDate()
  d.setDate(Math.min(day, last))
  return d.getTime()
}

export interface PeerForm {
  name: string
  remark: string
  secret: string
  quotaValue: number | null
  quotaUnit: QuotaUnit
  expiresAt: number | null
  maxDevices: number | null
  disabled: boolean
}

export function newPeerForm(now: number): PeerForm {
  return {
    name: '',
    remark: '',
    secret: '',
    quotaValue: -1,
    quotaUnit: 'GB',
    expiresAt: oneMonthLater(now),
    maxDevices: 3,
    disabled: false,
  }
}

function unitFactor(unit: QuotaUnit): number {
  return Math.pow(1024, QUOTA_UNITS.indexOf(unit))
}

// Quota in bytes from the form's number and unit; any negative number is -1.
export function quotaBytes(value: number | null, unit: QuotaUnit): number {
  if (value === null || Number.isNaN(value)) return -1
  if (value < 0) return -1
  return Math.round(value * unitFactor(unit))
}

// The form's number and unit for a quota: the largest unit that holds it whole.
export function quotaParts(bytes: number): { value: number; unit: QuotaUnit } {
  if (bytes < 0) return { value: -1, unit: 'GB' }
  if (bytes === 0) return { value: 0, unit: 'GB' }
  for (let i = QUOTA_UNITS.length - 1; i > 0; i--) {
    const factor = Math.pow(1024, i)
    if (bytes % factor === 0) return { value: bytes / factor, unit: QUOTA_UNITS[i] }
  }
  return { value: bytes, unit: 'Bytes' }
}

export function peerForm(peer: PeerVo): PeerForm {
  const quota = quotaParts(peer.quotaBytes)
  return {
    name: peer.name,
    remark: peer.remark ?? '',
    secret: '',
    quotaValue: quota.value,
    quotaUnit: quota.unit,
    expiresAt: peer.expiresAt > 0 ? peer.expiresAt : null,
    maxDevices: peer.maxDevices,
    disabled: peer.disabled === 1,
  }
}

// Request body of a create or change. The secret goes only when typed.
export function savePayload(form: PeerForm): PeerSave {
  const body: PeerSave = {
    name: trimSpace(form.name),
    remark: trimSpace(form.remark),
    quotaBytes: quotaBytes(form.quotaValue, form.quotaUnit),
    expiresAt: form.expiresAt && form.expiresAt > 0 ? Math.floor(form.expiresAt) : 0,
    maxDevices: form.maxDevices ?? 0,
    disabled: form.disabled ? 1 : 0,
  }
  const secret = trimSpace(form.secret)
  if (secret !== '') body.secret = secret
  return body
}

export function usedBytes(peer: Pick<PeerVo, 'downloadBytes' | 'uploadBytes'>): number {
  return (peer.downloadBytes ?? 0) + (peer.uploadBytes ?? 0)
}

export function isBanned(peer: Pick<PeerVo, 'bannedUntil'>, now: number): boolean {
  return peer.bannedUntil > now
}

export type ImportRefusal = 'importWrongType' | 'importTooLarge' | null

// Checks made in the browser before an upload.
export function checkImportFile(file: Pick<File, 'name' | 'size'>): ImportRefusal {
  if (!file.name.toLowerCase().endsWith('.json')) return 'importWrongType'
  if (file.size > IMPORT_MAX_BYTES) return 'importTooLarge'
  return null
}

// The address a client app polls. The server names it in full when it knows
// its public address; otherwise the console's own origin and mount base are
// where the panel is reached, so the path is joined to them.
export function subscriptionLink(
  subscription: Pick<SubscriptionVo, 'path' | 'url'>,
  origin: string,
  base: string,
): string {
  if (subscription.url) return subscription.url
  const path = subscription.path.startsWith('/') ? subscription.path : `/${subscription.path}`
  return origin.replace(/\/+$/, '') + base.replace(/\/+$/, '') + path
}
