import { createI18n } from 'vue-i18n'
import ru from './ru'
import en from './en'
import { readItem, StorageKey, writeItem } from '../stores/storage'

export const LANGUAGES = [
  { value: 'ru', label: 'Русский' },
  { value: 'en', label: 'English' },
] as const

export type Language = (typeof LANGUAGES)[number]['value']

export function storedLanguage(): Language {
  const value = readItem(StorageKey.language)
  return value === 'en' ? 'en' : 'ru'
}

export const i18n = createI18n({
  legacy: false,
  locale: storedLanguage(),
  fallbackLocale: 'ru',
  messages: { ru, en },
  missingWarn: false,
  fallbackWarn: false,
})

export function setLanguage(lang: Language): void {
  i18n.global.locale.value = lang
  writeItem(StorageKey.language, lang)
  document.documentElement.lang = lang
}

export const PEER_NAME_CHARSET = '!@#$%^&*()_+-='
export const USERNAME_CHARSET = '!@#$%^&*()_+,-./:;<='
