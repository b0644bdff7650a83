import { createApp } from 'vue'
import App from './App.vue'
import './styles.css'
import { router } from './router'
import { i18n } from './i18n'
import { installClient } from './api/http'
import { dialog, message } from './notify'
import { session, signOut } from './stores/session'

const t = i18n.global.t as (key: string, params?: Record<string, unknown>) => string
const te = i18n.global.te as (key: string) => boolean

installClient({
  tr: { t, te },
  token: () => session.token,
  error: (text) => void message.error(text, { duration: 6000, closable: true }),
  warning: (text) => void message.warning(text, { duration: 8000, closable: true }),
  confirmSignIn: (title, text) =>
    new Promise<void>((resolve) => {
      dialog.warning({
        title,
        content: text,
        positiveText: t('error.signInAgain'),
        closable: false,
        maskClosable: false,
        closeOnEsc: false,
        onPositiveClick: () => resolve(),
      })
    }),
  expired: () => {
    const current = router.currentRoute.value
    signOut()
    if (current.path !== '/login') void router.push({ path: '/login', query: { redirect: current.fullPath } })
  },
})

const app = createApp(App)

// A fault in the console itself becomes a calm notice, never a raw exception.
function unexpected(err: unknown): void {
  if (err && typeof err === 'object' && 'shown' in err) return
  console.error(err)
  message.error(t('error.unexpected'))
}
app.config.errorHandler = (err) => unexpected(err)
window.addEventListener('unhandledrejection', (event) => {
  event.preventDefault()
  unexpected(event.reason)
})

document.documentElement.lang = i18n.global.locale.value
app.use(i18n).use(router).mount('#app')
