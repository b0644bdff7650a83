import { flushPromises, mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'

vi.mock('../api', () => ({ CODE_SECOND_FACTOR: 20001, api: { login: vi.fn(), loginSecondFactor: vi.fn() } }))

import { api } from '../api'
import { ApiError } from '../api/http'
import { i18n, setLanguage } from '../i18n'
import { session, signOut } from '../stores/session'
import Login from './Login.vue'

const login = vi.mocked(api.login)
const second = vi.mocked(api.loginSecondFactor)
const Page = defineComponent({ template: '<div />' })
const JWT = { tokenType: 'Bearer', accessToken: 'tok', forcePasswordChange: false }

async function show() {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: Page },
      { path: '/login', component: Login },
      { path: '/peers', component: Page },
      { path: '/change-password', component: Page },
    ],
  })
  await router.push('/login?redirect=/peers')
  const wrapper = mount(Login, { global: { plugins: [i18n, router] }, attachTo: document.body })
  return { wrapper, router }
}

const input = (wrapper: ReturnType<typeof mount>, name: string) => wrapper.find(`input[name=${name}]`)

async function typePassword(wrapper: ReturnType<typeof mount>) {
  await input(wrapper, 'username').setValue('keltoadmin')
  await input(wrapper, 'password').setValue('the-password-1')
  await wrapper.find('form').trigger('submit')
  await flushPromises()
}

async function typeCode(wrapper: ReturnType<typeof mount>, code: string) {
  await input(wrapper, 'code').setValue(code)
  await wrapper.find('form').trigger('submit')
  await flushPromises()
}

function refusal(code: string, message: string) {
  return new ApiError(50000, message, [{ code, message }], false)
}

beforeEach(() => {
  login.mockReset()
  second.mockReset()
  signOut()
  setLanguage('en')
  document.body.innerHTML = ''
})

describe('sign-in page', () => {
  it('signs in with the password alone when no second factor is asked for', async () => {
    login.mockResolvedValue({ code: 20000, data: JWT })
    const { wrapper, router } = await show()
    await typePassword(wrapper)
    expect(login).toHaveBeenCalledWith('keltoadmin', 'the-password-1')
    expect(session.token).toBe('Bearer tok')
    expect(router.currentRoute.value.fullPath).toBe('/peers')
    expect(second).not.toHaveBeenCalled()
  })

  it('asks for the code, sends it with the challenge, and goes on as a sign-in does', async () => {
    login.mockResolvedValue({ code: 20001, data: { challenge: 'ch-1', expiresIn: 300 } })
    second.mockResolvedValue({ ...JWT, forcePasswordChange: true })
    const { wrapper, router } = await show()
    await typePassword(wrapper)
    expect(session.token).toBe('')
    expect(input(wrapper, 'password').exists()).toBe(false)
    expect(wrapper.text()).toContain('Enter the 6-digit code from your authenticator app.')

    // Not a code: refused here, nothing sent.
    await typeCode(wrapper, '12 34')
    expect(second).not.toHaveBeenCalled()
    expect(wrapper.text()).toContain('Enter the 6 digits from the app or a recovery code')

    await typeCode(wrapper, 'ABCD EFGH 2345')
    expect(second).toHaveBeenCalledWith('ch-1', 'abcd-efgh-2345')
    expect(session.token).toBe('Bearer tok')
    expect(router.currentRoute.value.fullPath).toBe('/change-password?redirect=/peers')
  })

  it('keeps the challenge after a wrong code and goes back to the password when it has ended', async () => {
    login.mockResolvedValue({ code: 20001, data: { challenge: 'ch-2', expiresIn: 300 } })
    second.mockRejectedValueOnce(refusal('second_factor_invalid', 'Wrong code'))
    second.mockRejectedValueOnce(refusal('second_factor_challenge_ended', 'sign in again'))
    const { wrapper, router } = await show()
    await typePassword(wrapper)

    await typeCode(wrapper, '123456')
    expect(wrapper.text()).toContain('Wrong code')
    expect((input(wrapper, 'code').element as HTMLInputElement).value).toBe('')

    await typeCode(wrapper, '654321')
    expect(second).toHaveBeenLastCalledWith('ch-2', '654321')
    expect(input(wrapper, 'code').exists()).toBe(false)
    expect((input(wrapper, 'username').element as HTMLInputElement).value).toBe('keltoadmin')
    expect((input(wrapper, 'password').element as HTMLInputElement).value).toBe('')
    expect(wrapper.find('[role=alert]').text()).toContain('The sign-in has ended')
    expect(session.token).toBe('')
    expect(router.currentRoute.value.path).toBe('/login')
  })

  it('goes back to the password without sending a code once the challenge has run out', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    try {
      login.mockResolvedValue({ code: 20001, data: { challenge: 'ch-3', expiresIn: 300 } })
      const { wrapper } = await show()
      await typePassword(wrapper)
      vi.setSystemTime(Date.now() + 300_000)
      await typeCode(wrapper, '123456')
      expect(second).not.toHaveBeenCalled()
      expect(input(wrapper, 'password').exists()).toBe(true)
      expect(wrapper.find('[role=alert]').text()).toContain('The sign-in has ended')
    } finally {
      vi.useRealTimers()
    }
  })
})
