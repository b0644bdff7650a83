import { reactive } from 'vue'
import { readItem, StorageKey, writeItem } from './storage'

export interface Profile {
  id: number
  username: string
  roles: string[]
  forcePasswordChange: boolean
}

export const session = reactive({
  token: readItem(StorageKey.token) ?? '',
  forcePasswordChange: readItem(StorageKey.forcePasswordChange) === 'true',
  profile: null as Profile | null,
})

export function signIn(tokenType: string, accessToken: string, forcePasswordChange: boolean): void {
  session.token = `${tokenType} ${accessToken}`
  session.profile = null
  writeItem(StorageKey.token, session.token)
  setForcePasswordChange(forcePasswordChange)
}

export function setForcePasswordChange(value: boolean): void {
  session.forcePasswordChange = value
  if (session.profile) session.profile.forcePasswordChange = value
  writeItem(StorageKey.forcePasswordChange, value ? 'true' : 'false')
}

export function signOut(): void {
  session.token = ''
  session.profile = null
  session.forcePasswordChange = false
  writeItem(StorageKey.token, null)
  writeItem(StorageKey.forcePasswordChange, null)
}

export function hasRole(role: string): boolean {
  return session.profile?.roles.includes(role) ?? false
}
