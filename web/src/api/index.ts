import { CODE_OK, download, request, requestCoded } from './http'
import type { Profile } from '../stores/session'

export interface JwtVo {
  tokenType: string
  accessToken: string
  forcePasswordChange: boolean
}

// The sign-in answers this code, with a challenge and no token, when the
// administrator has a second factor.
export const CODE_SECOND_FACTOR = 20001

export type LoginAnswer = { code: typeof CODE_OK; data: JwtVo } | { code: typeof CODE_SECOND_FACTOR; data: unknown }

// The administrator's second factor. `pending`: an enrolment was started and
// not confirmed; `removedByReset`: a credential reset removed the factor and
// the administrator has neither enrolled again nor dismissed the notice.
export interface TotpStatus {
  enabled: boolean
  pending: boolean
  recoveryCodesLeft: number
  removedByReset: boolean
}

// A new key, shown once: base32 and as an otpauth:// address for the QR code.
export interface TotpEnrolment {
  secret: string
  otpauthUrl: string
}

export interface SystemVo {
  cpuPercent: number
  memUsedBytes: number
  memTotalBytes: number
  memPercent: number
  diskUsedBytes: number
  diskTotalBytes: number
  diskPercent: number
}

export interface HysteriaVo {
  version: string
  running: boolean
  serviceState: string
  apiReachable: boolean
  lastApiError?: string
}

export interface HealthVo {
  status: string
  messageKey?: string
  lastSuccessAt?: number
}

export interface SecurityRisk {
  key: string
  severity: 'warning' | 'critical' | string
  actionRoute?: string
  dismissible: boolean
}

export interface SummaryVo {
  collectedAt: number
  system: SystemVo
  hysteria: HysteriaVo
  peers: { total: number; enabled: number; disabled: number; expired: number; onlinePeers: number; onlineDevices: number }
  traffic: {
    downloadBytes: number
    uploadBytes: number
    totalBytes: number
    todayDownloadBytes: number
    todayUploadBytes: number
    sinceResetDownloadBytes: number
    sinceResetUploadBytes: number
  }
  health: { collector: HealthVo; hysteria: HealthVo }
  securityRisks: SecurityRisk[]
}

export interface SeriesPoint {
  ts: number
  download?: number
  upload?: number
  cpu?: number
  mem?: number
}

export interface TimeseriesVo {
  range: string
  traffic: SeriesPoint[]
  system: SeriesPoint[]
  collectedAt: number
}

export interface TopPeerVo {
  peerId: number
  name: string
  remark: string
  download: number
  upload: number
  total: number
}

export interface PeerVo {
  id: number
  createTime: string
  name: string
  remark: string
  authId: string
  quotaBytes: number
  downloadBytes: number
  uploadBytes: number
  expiresAt: number
  maxDevices: number
  disabled: number
  bannedUntil: number
  lastConnectionAt: number
  online: boolean
  onlineDevices: number
}

export interface PeerPageVo {
  records: PeerVo[] | null
  total: number
  onlineState: 'ok' | 'unavailable' | string
}

// A peer's subscription: `url` is the public address of `path` when the
// server knows it (KELTO_SUBSCRIPTION_BASE_URL), else null.
export interface SubscriptionVo {
  token: string
  path: string
  url: string | null
}

export interface PeerSave {
  name?: string
  secret?: string
  quotaBytes?: number
  expiresAt?: number
  maxDevices?: number
  disabled?: number
  remark?: string
}

export interface ConfigVo {
  key: string
  value: string
  remark: string
}

export interface LogSystemVo {
  level: string
  msg: string
  time: string
  [key: string]: unknown
}

export interface LogPage<T> {
  records: T[] | null
  total: number
}

export type Range = '1h' | '24h' | '7d'

export type UsageRange = '24h' | '7d' | '30d'

export interface UsageBucket {
  start: number
  download: number
  upload: number
}

// A peer's traffic per hour (24h, 7d) or per day (30d); buckets start in the
// server's time zone, `timeZone`, oldest first.
export interface UsageVo {
  range: UsageRange | string
  unit: 'hour' | 'day' | string
  timeZone: string
  buckets: UsageBucket[] | null
  download: number
  upload: number
}

export interface AuditRecord {
  id: number
  time: number
  admin: string
  clientIp: string
  action: string
  targetType: 'peer' | 'setting' | 'admin' | '' | string
  targetId: string
  targetName: string
  outcome: 'ok' | 'failed' | string
  summary: Record<string, unknown> | null
}

// The audit filters as the server takes them; absent ones do not filter.
export interface AuditFilter {
  action?: string
  admin?: string
  from?: number
  to?: number
}

export interface AuditPage {
  records: AuditRecord[] | null
  total: number
}

export const api = {
  login: (username: string, pass: string) =>
    requestCoded<JwtVo>('/auth/login', [CODE_OK, CODE_SECOND_FACTOR], {
      method: 'POST',
      body: { username, pass },
      ownErrors: true,
    }) as Promise<LoginAnswer>,
  me: () => request<Profile>('/admin/me', { quiet: true }),
  loginSecondFactor: (challenge: string, code: string) =>
    request<JwtVo>('/auth/login/totp', { method: 'POST', body: { challenge, code }, ownErrors: true }),
  totpStatus: (quiet = false) => request<TotpStatus>('/admin/totp', { quiet }),
  totpEnrol: () => request<TotpEnrolment>('/admin/totp/enrol', { method: 'POST', ownErrors: true }),
  totpConfirm: (code: string) =>
    request<{ recoveryCodes: string[] | null }>('/admin/totp/confirm', { method: 'POST', body: { code }, ownErrors: true }),
  totpDisable: (password: string, code: string) =>
    request<null>('/admin/totp/disable', { method: 'POST', body: { password, code }, ownErrors: true }),
  totpDismissNotice: () => request<null>('/admin/totp/notice/dismiss', { method: 'POST' }),
  changePassword: (oldPassword: string, newPassword: string) =>
    request<null>('/admin/change-password', { method: 'POST', body: { oldPassword, newPassword }, ownErrors: true }),

  summary: () => request<SummaryVo>('/dashboard/summary'),
  topPeers: (range: Range) => request<TopPeerVo[] | null>('/dashboard/top-peers', { params: { range, limit: 10 } }),
  security: () => request<SecurityRisk[] | null>('/dashboard/security'),
  timeseries: (range: Range) => request<TimeseriesVo>('/dashboard/timeseries', { params: { range } }),

  peers: (params: { pageNum: number; pageSize: number; name?: string; remark?: string; disabled?: number }) =>
    request<PeerPageVo>('/peers', { params }),
  peer: (id: number) => request<PeerVo>(`/peers/${id}`),
  createPeer: (body: PeerSave) => request<PeerVo>('/peers', { method: 'POST', body, ownErrors: true }),
  updatePeer: (id: number, body: PeerSave, ownErrors = true) =>
    request<null>(`/peers/${id}`, { method: 'PATCH', body, ownErrors }),
  deletePeer: (id: number) => request<null>(`/peers/${id}`, { method: 'DELETE', ownErrors: true }),
  resetTraffic: (id: number) => request<null>(`/peers/${id}/reset-traffic`, { method: 'PATCH', ownErrors: true }),
  kick: (id: number, bannedUntil: number) =>
    request<null>(`/peers/${id}/kick`, { method: 'PATCH', body: { bannedUntil }, ownErrors: true }),
  releaseKick: (id: number) => request<null>(`/peers/${id}/release-kick`, { method: 'PATCH', ownErrors: true }),
  peerUsage: (id: number, range: UsageRange) => request<UsageVo>(`/peers/${id}/usage`, { params: { range } }),
  clientConfig: (id: number) => request<{ url: string }>(`/peers/${id}/client-config`),
  subscription: (id: number) => request<SubscriptionVo>(`/peers/${id}/subscription`),
  rotateSubscription: (id: number) =>
    request<SubscriptionVo>(`/peers/${id}/subscription/rotate`, { method: 'PATCH' }),
  importPeers: (file: File) => {
    const form = new FormData()
    form.append('file', file)
    return request<null>('/peer-import', { method: 'POST', form, ownErrors: true })
  },
  exportPeers: (includeSecrets: boolean) =>
    download('/peer-export', 'peers-export.json', { params: includeSecrets ? { includeSecrets: 'true' } : undefined }),

  hysteriaProfile: () => request<Record<string, unknown>>('/config/getHysteria2Config'),
  exportHysteria: () => download('/config/exportHysteria2Config', 'hysteria-config.yaml'),

  listConfig: (keys: string[]) => request<ConfigVo[] | null>('/config/listConfig', { method: 'POST', body: { keys } }),
  updateConfigs: (items: { key: string; value: string }[]) =>
    request<null>('/config/updateConfigs', { method: 'POST', body: { configUpdateDtos: items } }),

  audit: (filter: AuditFilter, pageNum: number, pageSize: number) =>
    request<AuditPage>('/audit', { params: { ...filter, pageNum, pageSize } }),
  exportAudit: (filter: AuditFilter) => download('/audit/export', 'kelto-audit.jsonl', { body: filter }),

  logSystem: (numLine: number) => request<LogPage<LogSystemVo>>('/log/logSystem', { params: { numLine } }),
  logHysteria: (numLine: number) => request<LogPage<LogSystemVo>>('/log/logHysteria2', { params: { numLine } }),
  exportLog: (option: 0 | 1) =>
    download('/log/exportLog', option === 0 ? 'kelto-admin.log' : 'hysteria2.log', { body: { option } }),
}
