import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
import { api } from '../api'
import { hasRole, session, setForcePasswordChange, signOut } from '../stores/session'

declare module 'vue-router' {
  interface RouteMeta {
    title?: string
    roles?: string[]
    menu?: boolean
  }
}

const Layout = () => import('../layout/Layout.vue')

export const menuRoutes: RouteRecordRaw[] = [
  { path: '', name: 'dashboard', component: () => import('../views/dashboard/Dashboard.vue'), meta: { title: 'route.dashboard', roles: ['admin'], menu: true } },
  { path: 'peers', name: 'peers', component: () => import('../views/peers/Peers.vue'), meta: { title: 'route.peers', roles: ['admin'], menu: true } },
  { path: 'hysteria', name: 'hysteria', component: () => import('../views/Hysteria.vue'), meta: { title: 'route.hysteria', roles: ['admin'], menu: true } },
  { path: 'settings', name: 'settings', component: () => import('../views/Settings.vue'), meta: { title: 'route.settings', roles: ['admin'], menu: true } },
  { path: 'logs/system', name: 'logSystem', component: () => import('../views/Logs.vue'), props: { kind: 'system' }, meta: { title: 'route.logSystem', roles: ['admin'], menu: true } },
  { path: 'logs/hysteria', name: 'logHysteria', component: () => import('../views/Logs.vue'), props: { kind: 'hysteria' }, meta: { title: 'route.logHysteria', roles: ['admin'], menu: true } },
  { path: 'audit', name: 'audit', component: () => import('../views/audit/Audit.vue'), meta: { title: 'route.audit', roles: ['admin'], menu: true } },
  { path: 'api', name: 'apiDocs', component: () => import('../views/api/ApiDocs.vue'), meta: { title: 'route.apiDocs', roles: ['admin'], menu: true } },
]

// Pages of the profile menu, inside the layout but not in the side menu.
const profileRoutes: RouteRecordRaw[] = [
  { path: 'two-factor', name: 'twoFactor', component: () => import('../views/TwoFactor.vue'), meta: { title: 'route.twoFactor', roles: ['admin'] } },
]

const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: () => import('../views/Login.vue'), meta: { title: 'route.login' } },
  { path: '/change-password', name: 'changePassword', component: () => import('../views/ChangePassword.vue'), meta: { title: 'route.changePassword' } },
  { path: '/', component: Layout, children: [...menuRoutes, ...profileRoutes] },
  { path: '/401', name: '401', component: () => import('../views/ErrorPage.vue'), props: { kind: '401' }, meta: { title: 'route.unauthorized' } },
  { path: '/404', name: '404', component: () => import('../views/ErrorPage.vue'), props: { kind: '404' }, meta: { title: 'route.notFound' } },
  { path: '/redirect/:path(.*)', name: 'redirect', component: () => import('../views/Redirect.vue') },
  { path: '/:pathMatch(.*)*', redirect: '/404' },
]

export const router = createRouter({ history: createWebHashHistory(), routes })

router.beforeEach(async (to) => {
  if (!session.token) {
    return to.path === '/login' ? true : { path: '/login', query: { redirect: to.fullPath } }
  }
  if (to.path === '/login') return { path: '/' }
  if (!session.profile) {
    try {
      const profile = await api.me()
      session.profile = { ...profile, roles: profile.roles ?? [] }
      setForcePasswordChange(profile.forcePasswordChange)
    } catch {
      signOut()
      return { path: '/login', query: { redirect: to.fullPath } }
    }
  }
  if (session.forcePasswordChange && to.path !== '/change-password') {
    return { path: '/change-password', query: { redirect: to.fullPath } }
  }
  const roles = to.meta.roles
  if (roles && !roles.some((role) => hasRole(role))) return { path: '/401' }
  return true
})

// Target of a redirect query: only paths inside the console.
export function redirectTarget(value: unknown): string {
  const text = Array.isArray(value) ? value[0] : value
  if (typeof text !== 'string' || !text.startsWith('/') || text.startsWith('//')) return '/'
  if (text.startsWith('/login') || text.startsWith('/change-password')) return '/'
  return text
}
