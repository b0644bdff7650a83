// Settings the settings page edits, and the checks it makes before saving.
export const RESET_CRON_KEY = 'RESET_TRAFFIC_CRON'

// A setting holding a whole number within bounds; `fallback` is what the
// server applies while no usable value is stored.
export interface WholeSetting {
  key: string
  min: number
  max: number
  fallback: number
}

export const UPDATE_HOURS: WholeSetting = { key: 'SUBSCRIPTION_UPDATE_HOURS', min: 1, max: 168, fallback: 12 }
export const AUDIT_RETENTION_DAYS: WholeSetting = { key: 'AUDIT_RETENTION_DAYS', min: 7, max: 3650, fallback: 90 }

export function wholeValid(setting: WholeSetting, value: number | null): value is number {
  return value !== null && Number.isInteger(value) && value >= setting.min && value <= setting.max
}

// The stored number; an absent or unreadable value shows the fallback.
export function storedWhole(setting: WholeSetting, value: string | undefined): number {
  const text = (value ?? '').trim()
  if (!/^\d{1,9}$/.test(text)) return setting.fallback
  const n = Number(text)
  return wholeValid(setting, n) ? n : setting.fallback
}
