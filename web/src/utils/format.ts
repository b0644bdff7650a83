const UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB']

// Byte amount in binary units with at most two decimals. Negative amounts
// are quotas without a limit and read as `unlimited`.
export function formatBytes(bytes: number, unlimited = 'Unlimited'): string {
  if (bytes < 0) return unlimited
  if (!Number.isFinite(bytes) || bytes === 0) return '0 Bytes'
  let i = Math.floor(Math.log(bytes) / Math.log(1024))
  if (i >= UNITS.length) i = UNITS.length - 1
  if (i < 0) i = 0
  let value = bytes / Math.pow(1024, i)
  // 1023.999 KB rounds to 1024 KB; step up a unit instead.
  if (Number(value.toFixed(2)) >= 1024 && i < UNITS.length - 1) {
    i++
    value = bytes / Math.pow(1024, i)
  }
  return `${Number(value.toFixed(2))} ${UNITS[i]}`
}

function pad(n: number): string {
  return n < 10 ? `0${n}` : String(n)
}

// Local date and time as year-month-day hour:minute:second.
export function formatDateTime(ms: number): string {
  const d = new Date(ms)
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

// Share of the quota used, in whole percent from 0 to 100; 0 without a quota.
export function usagePercent(used: number, quota: number): number {
  if (quota <= 0) return 0
  const percent = Math.floor((used * 100) / quota)
  return Math.min(100, Math.max(0, percent))
}

export const USAGE_ALARM_PERCENT = 90
