import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../api', () => ({ api: { me: vi.fn() } }))

import { api } from '../api'
import { redirectTarget, router } from '.'
import { session, signIn, signOut } from '../stores/session'

const me = vi.mocked(api.me)

function profile(over: Partial<{ roles: string[]; forcePasswordChange: boolean }> = {}) {
  return { id: 1, username: 'keltoadmin', roles: ['admin'], forcePasswordChange: false, ...over }
}

async function go(path: string): Promise<string> {
  await router.push(path).catch(() => {})
  return router.currentRoute.value.fullPath
}

beforeEach(async () => {
  me.mockReset()
  signOut()
  localStorage.clear()
  await router.replace('/login').catch(() => {})
})

describe('navigation guard', () => {
  it('sends every page to the sign-in page without a token, with the wanted path', async () => {
    await go('/peers?pageSize=20')
    expect(router.currentRoute.value.path).toBe('/login')
    expect(router.currentRoute.value.query.redirect).toBe('/peers?pageSize=20')
    expect(await go('/404')).toBe('/login?redirect=/404')
    expect(me).not.toHaveBeenCalled()
  })

  it('loads the profile once and leaves the sign-in page for the start page', async () => {
    signIn('Bearer', 'tok', false)
    me.mockResolvedValue(profile())
    expect(await go('/login?again=1')).toBe('/')
    expect(await go('/peers')).toBe('/peers')
    expect(me).toHaveBeenCalledTimes(1)
    expect(session.profile?.username).toBe('keltoadmin')
  })

  it('holds every page at the password change while the flag is set', async () => {
    signIn('Bearer', 'tok', false)
    me.mockResolvedValue(profile({ forcePasswordChange: true }))
    expect(await go('/settings')).toBe('/change-password?redirect=/settings')
    expect(localStorage.getItem('forcePasswordChange')).toBe('true')
  })

  it('drops the token when the profile cannot be loaded', async () => {
    signIn('Bearer', 'stale', false)
    me.mockRejectedValue(new Error('refused'))
    expect(await go('/hysteria')).toBe('/login?redirect=/hysteria')
    expect(session.token).toBe('')
    expect(localStorage.getItem('accessToken')).toBeNull()
  })

  it('refuses pages whose role the profile lacks', async () => {
    signIn('Bearer', 'tok', false)
    me.mockResolvedValue(profile({ roles: ['viewer'] }))
    expect(await go('/peers')).toBe('/401')
  })

  it('stores the token as type, blank, token', () => {
    signIn('Bearer', 'abc.def', true)
    expect(localStorage.getItem('accessToken')).toBe('Bearer abc.def')
  })
})

describe('redirect target', () => {
  it.each([
    ['/peers', '/peers'],
    ['/logs/system?x=1', '/logs/system?x=1'],
    [['/settings', '/peers'], '/settings'],
    ['//evil.example/path', '/'],
    ['https://evil.example/', '/'],
    ['/login?redirect=/x', '/'],
    [undefined, '/'],
  ])('%j -> %s', (value, target) => {
    expect(redirectTarget(value)).toBe(target)
  })
})
