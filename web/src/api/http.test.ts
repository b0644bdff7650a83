import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError, CODE_OK, download, installClient, request, requestCoded, TIMEOUT_MS, type ClientHooks } from './http'

interface Recorded {
  errors: string[]
  warnings: string[]
  modals: string[]
  expired: number
  confirm: () => void
}

function setup(token = 'Bearer abc'): Recorded {
  const rec: Recorded = { errors: [], warnings: [], modals: [], expired: 0, confirm: () => {} }
  const hooks: ClientHooks = {
    tr: {
      te: (key) => key.startsWith('error.code.required') || key === 'error.field.name',
      t: (key, params) => (params && 'status' in params ? `${key}:${params.status}` : key === 'error.field.name' ? 'Name' : key),
    },
    token: () => token,
    error: (text) => rec.errors.push(text),
    warning: (text) => rec.warnings.push(text),
    confirmSignIn: (_title, text) => {
      rec.modals.push(text)
      return new Promise<void>((resolve) => (rec.confirm = resolve))
    },
    expired: () => rec.expired++,
  }
  installClient(hooks)
  return rec
}

function json(body: unknown, headers: Record<string, string> = {}, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json', ...headers } })
}

const fetchMock = vi.fn()

beforeEach(() => {
  fetchMock.mockReset()
  vi.stubGlobal('fetch', fetchMock)
  delete (window as { __dynamic_base__?: string }).__dynamic_base__
})
afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('request', () => {
  it('sends the token, JSON with its content type, under the mounted base', async () => {
    setup()
    ;(window as { __dynamic_base__?: string }).__dynamic_base__ = '/panel'
    fetchMock.mockResolvedValue(json({ code: 20000, type: 'ok', message: '', data: { id: 7 } }))
    const data = await request('/peers', { method: 'POST', body: { name: 'x' }, params: { pageNum: 1, name: '', remark: undefined } })
    expect(data).toEqual({ id: 7 })
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('/panel/api/peers?pageNum=1')
    expect(init.headers.Authorization).toBe('Bearer abc')
    expect(init.headers['Content-Type']).toBe('application/json;charset=utf-8')
    expect(init.body).toBe('{"name":"x"}')
  })

  it('leaves the Authorization header out without a token', async () => {
    setup('')
    fetchMock.mockResolvedValue(json({ code: 20000, data: null }))
    await request('/auth/login', { method: 'POST', body: {} })
    expect(fetchMock.mock.calls[0][1].headers.Authorization).toBeUndefined()
    expect(fetchMock.mock.calls[0][0]).toBe('/api/auth/login')
  })

  it('raises a translated notice for a failure and rejects with the text', async () => {
    const rec = setup()
    fetchMock.mockResolvedValue(json({ code: 50001, type: 'no', message: 'm', errors: [{ code: 'required', field: 'name', message: 'x' }], data: null }))
    const err = (await request('/peers').catch((e: unknown) => e)) as ApiError
    expect(err).toBeInstanceOf(ApiError)
    expect(err.shown).toBe(true)
    expect(rec.errors).toEqual(['Name: error.code.required'])
  })

  it('stays quiet for calls that show errors beside their fields', async () => {
    const rec = setup()
    fetchMock.mockResolvedValue(json({ code: 50000, message: 'пир с именем уже существует', errors: [{ code: 'peer_name_taken', field: 'name', message: 'x' }], data: null }))
    const err = (await request('/peers', { method: 'POST', body: {}, ownErrors: true }).catch((e: unknown) => e)) as ApiError
    expect(rec.errors).toEqual([])
    expect(err.shown).toBe(false)
    expect(err.hasCode('peer_name_taken')).toBe(true)
  })

  it('opens one sign-in modal for many refused calls and tells expiry apart', async () => {
    const rec = setup()
    fetchMock.mockImplementation(async () => json({ code: 50401, message: 'token expired', errors: [{ code: 'session_expired', message: 'token expired' }], data: null }))
    const results = await Promise.allSettled([request('/a'), request('/b'), request('/c')])
    expect(results.every((r) => r.status === 'rejected')).toBe(true)
    expect(rec.modals).toEqual(['error.sessionExpired'])
    expect(rec.errors).toEqual([])
    expect(rec.expired).toBe(0)
    rec.confirm()
    await Promise.resolve()
    await Promise.resolve()
    expect(rec.expired).toBe(1)
    // Once confirmed, a new refusal opens a new modal.
    fetchMock.mockImplementation(async () => json({ code: 50401, message: 'unauthorized', errors: [{ code: 'unauthorized', message: 'unauthorized' }], data: null }))
    await request('/d').catch(() => {})
    expect(rec.modals).toEqual(['error.sessionExpired', 'error.signInRequired'])
  })

  it.each([
    ['account_disabled', 'error.sessionExpired'],
    ['token_invalid', 'error.signInRequired'],
  ])('names the modal for the item code %s', async (code, text) => {
    const rec = setup()
    fetchMock.mockResolvedValue(json({ code: 50401, message: 'x', errors: [{ code, message: 'x' }], data: null }))
    await request('/a').catch(() => {})
    expect(rec.modals).toEqual([text])
  })

  it('turns a transport failure into the network notice', async () => {
    const rec = setup()
    fetchMock.mockRejectedValue(new TypeError('Failed to fetch'))
    const err = (await request('/peers').catch((e: unknown) => e)) as ApiError
    expect(err).toBeInstanceOf(ApiError)
    expect(rec.errors).toEqual(['error.network'])
  })

  it('gives up after the time-out with the network notice', async () => {
    vi.useFakeTimers()
    const rec = setup()
    fetchMock.mockImplementation(
      (_url, init: RequestInit) =>
        new Promise((_resolve, reject) => init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    )
    const pending = request('/slow').catch((e) => e)
    await vi.advanceTimersByTimeAsync(TIMEOUT_MS - 1)
    expect(rec.errors).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(await pending).toBeInstanceOf(ApiError)
    expect(rec.errors).toEqual(['error.network'])
  })

  it.each([
    ['a page that is not JSON', new Response('404', { status: 404, headers: { 'Content-Type': 'text/plain' } }), 'error.badAnswer:404'],
    ['a guard answer with a real status', json({ code: 429, type: 'no', message: 'too many requests', data: null }, {}, 429), 'too many requests'],
  ])('reports %s as a notice', async (_name, response, text) => {
    const rec = setup()
    fetchMock.mockResolvedValue(response)
    await request('/x').catch(() => {})
    expect(rec.errors).toEqual([text])
  })
})

describe('requestCoded', () => {
  it('returns the code with the data for every accepted code', async () => {
    setup('')
    fetchMock.mockResolvedValueOnce(json({ code: 20001, type: 'ok', message: 'second factor required', data: { challenge: 'c' } }))
    fetchMock.mockResolvedValueOnce(json({ code: 20000, type: 'ok', message: '', data: { accessToken: 't' } }))
    expect(await requestCoded('/auth/login', [CODE_OK, 20001], { method: 'POST', body: {} })).toEqual({ code: 20001, data: { challenge: 'c' } })
    expect(await requestCoded('/auth/login', [CODE_OK, 20001], { method: 'POST', body: {} })).toEqual({ code: 20000, data: { accessToken: 't' } })
  })

  it('refuses a code it was not told to accept, as request does', async () => {
    const rec = setup()
    fetchMock.mockImplementation(async () => json({ code: 20001, type: 'ok', message: 'second factor required', data: { challenge: 'c' } }))
    const plain = (await request('/auth/login', { method: 'POST', body: {}, ownErrors: true }).catch((e: unknown) => e)) as ApiError
    expect(plain).toBeInstanceOf(ApiError)
    expect(plain.code).toBe(20001)
    const coded = (await requestCoded('/x', [CODE_OK]).catch((e: unknown) => e)) as ApiError
    expect(coded.code).toBe(20001)
    expect(rec.errors).toEqual(['second factor required'])
  })
})

describe('download', () => {
  it('takes the name from Content-Disposition', async () => {
    setup()
    fetchMock.mockResolvedValue(
      new Response('{"peers":[]}', {
        headers: { 'Content-Type': 'application/octet-stream', 'Content-Disposition': 'attachment; filename=PeerExport-20260101000000.json' },
      }),
    )
    const file = await download('/peer-export', 'peers-export.json', { params: { includeSecrets: 'true' } })
    expect(file.name).toBe('PeerExport-20260101000000.json')
    expect(await file.blob.text()).toBe('{"peers":[]}')
    expect(fetchMock.mock.calls[0][0]).toBe('/api/peer-export?includeSecrets=true')
    expect(fetchMock.mock.calls[0][1].method).toBe('POST')
  })

  it('falls back to the fixed name without the header', async () => {
    setup()
    fetchMock.mockResolvedValue(new Response('x', { headers: { 'Content-Type': 'application/octet-stream' } }))
    expect((await download('/log/exportLog', 'kelto-admin.log', { body: { option: 0 } })).name).toBe('kelto-admin.log')
  })

  it('reports a failure envelope instead of saving it as the file', async () => {
    const rec = setup()
    fetchMock.mockResolvedValue(json({ code: 50000, type: 'no', message: 'log file not exist', data: null }))
    const err = await download('/log/exportLog', 'kelto-admin.log', { body: { option: 0 } }).catch((e) => e)
    expect(err).toBeInstanceOf(ApiError)
    expect(rec.errors).toEqual(['log file not exist'])
  })
})
