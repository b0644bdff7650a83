// Keys of the browser storage the console uses.
export const StorageKey = {
  token: 'accessToken',
  forcePasswordChange: 'forcePasswordChange',
  language: 'language',
  device: 'device',
  sidebarStatus: 'sidebarStatus',
} as const

export function readItem(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

export function writeItem(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key)
    else window.localStorage.setItem(key, value)
  } catch {
    // Storage may be disabled (private mode); the console then forgets on reload.
  }
}
