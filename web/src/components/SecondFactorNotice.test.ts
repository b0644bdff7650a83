import { flushPromises, mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'

vi.mock('../api', () => ({ api: { totpStatus: vi.fn(), totpDismissNotice: vi.fn() } }))

import { api } from '../api'
import { i18n, setLanguage } from '../i18n'
import { secondFactor } from '../stores/second-factor'
import SecondFactorNotice from './SecondFactorNotice.vue'

const status = vi.mocked(api.totpStatus)
const dismiss = vi.mocked(api.totpDismissNotice)
const Page = defineComponent({ template: '<div />' })

function state(removedByReset: boolean) {
  return { enabled: false, pending: false, recoveryCodesLeft: 0, removedByReset }
}

async function show() {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', name: 'dashboard', component: Page },
      { path: '/two-factor', name: 'twoFactor', component: Page },
    ],
  })
  await router.push('/')
  const wrapper = mount(SecondFactorNotice, { global: { plugins: [i18n, router] } })
  await flushPromises()
  return { wrapper, router }
}

beforeEach(() => {
  status.mockReset()
  dismiss.mockReset()
  secondFactor.status = null
  setLanguage('en')
})

describe('the notice after a credential reset', () => {
  it('tells of the removed factor and leads to the enrolment', async () => {
    status.mockResolvedValue(state(true))
    const { wrapper, router } = await show()
    expect(status).toHaveBeenCalledWith(true)
    expect(wrapper.text()).toContain('Two-factor authentication was removed')
    const enrol = wrapper.findAll('button').find((b) => b.text() === 'Enrol again')!
    await enrol.trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('twoFactor')
    // On the enrolment page itself only the dismissal is left.
    expect(wrapper.findAll('button').map((b) => b.text())).toEqual(['Dismiss'])
  })

  it.each([
    ['the factor was not removed', () => status.mockResolvedValue(state(false))],
    ['the state cannot be read', () => status.mockRejectedValue(new Error('down'))],
  ])('stays away when %s', async (_name, arrange) => {
    arrange()
    // What an earlier sign-in left is not shown either.
    secondFactor.status = state(true)
    const { wrapper } = await show()
    expect(wrapper.find('[data-test=second-factor-notice]').exists()).toBe(false)
  })

  it('goes away once dismissed, and stays when the dismissal fails', async () => {
    status.mockResolvedValue(state(true))
    dismiss.mockRejectedValueOnce(new Error('refused'))
    const { wrapper } = await show()
    const button = () => wrapper.findAll('button').find((b) => b.text() === 'Dismiss')!
    await button().trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-test=second-factor-notice]').exists()).toBe(true)
    dismiss.mockResolvedValueOnce(null)
    await button().trigger('click')
    await flushPromises()
    expect(dismiss).toHaveBeenCalledTimes(2)
    expect(wrapper.find('[data-test=second-factor-notice]').exists()).toBe(false)
  })

  it('reads in Russian', async () => {
    setLanguage('ru')
    status.mockResolvedValue(state(true))
    const { wrapper } = await show()
    expect(wrapper.text()).toContain('Двухфакторная аутентификация снята')
    expect(wrapper.text()).toContain('Подключить снова')
    i18n.global.locale.value = 'en'
  })
})
