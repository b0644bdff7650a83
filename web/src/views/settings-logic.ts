// Settings the settings page edits, and the checks it makes before saving.
export const RESET_CRON_KEY = 'RESET_TRAFFIC_CRON'
export const UPDATE_HOURS_KEY = 'SUBSCRIPTION_UPDATE_HOURS'
export const UPDATE_HOURS_MIN = 1
export const UPDATE_HOURS_MAX = 168
// What the server applies while no value is stored.
export const UPDATE_HOURS_DEFAULT = 12

export function updateHoursValid(hours: number | null): hours is number {
  return hours !== null && Number.isInteger(hours) && hours >= UPDATE_HOURS_MIN && hours <= UPDATE_HOURS_MAX
}

// The stored interval; an absent or unreadable value shows the default.
export function storedUpdateHours(value: string | undefined): number {
  const text = (value ?? '').trim()
  if (!/^\d{1,3}$/.test(text)) return UPDATE_HOURS_DEFAULT
  const hours = Number(text)
  return updateHoursValid(hours) ? hours : UPDATE_HOURS_DEFAULT
}
