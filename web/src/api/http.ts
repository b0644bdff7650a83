import { describeFailure, type Envelope, type FieldError, type Translator } from './errors'
import { fileNameFromDisposition } from '../utils/download'

export const TIMEOUT_MS = 50_000
export const CODE_OK = 20000
export const CODE_UNAUTHORIZED = 50401

// What the client needs from the rest of the console; set once at start-up.
export interface ClientHooks {
  tr: Translator
  token: () => string
  error: (text: string) => void
  warning: (text: string) => void
  // Opens the modal that ends the session; resolves when it is confirmed.
  confirmSignIn: (title: string, text: string) => Promise<void>
  expired: () => void
}

let hooks: ClientHooks | null = null
let unauthorizedOpen = false

export function installClient(h: ClientHooks): void {
  hooks = h
  unauthorizedOpen = false
}

// Path under which the console is mounted, told by the page shell.
export function mountBase(): string {
  const base = (window as unknown as { __dynamic_base__?: unknown }).__dynamic_base__
  return typeof base === 'string' ? base : ''
}

export function apiBase(): string {
  return mountBase() + '/api'
}

export const iconUrl = mountBase() + '/favicon.ico'

// A failed call. `shown` tells whether a notice has already been raised.
export class ApiError extends Error {
  constructor(
    readonly code: number,
    message: string,
    readonly errors: FieldError[] = [],
    readonly shown = false,
  ) {
    super(message)
  }

  hasCode(code: string): boolean {
    return this.errors.some((item) => item.code === code)
  }
}

export interface RequestOptions {
  method?: 'GET' | 'POST' | 'PATCH' | 'DELETE'
  params?: Record<string, string | number | boolean | undefined | null>
  body?: unknown
  form?: FormData
  // The caller shows the answer's errors beside its form fields itself.
  ownErrors?: boolean
  // No notice and no sign-in modal at all: the caller handles every failure.
  quiet?: boolean
}

export interface Download {
  blob: Blob
  name: string
}

function buildUrl(path: string, params?: RequestOptions['params']): string {
  let url = apiBase() + path
  if (params) {
    const query = new URLSearchParams()
    for (const [key, value] of Object.entries(params)) {
      if (value !== undefined && value !== null && value !== '') query.append(key, String(value))
    }
    const text = query.toString()
    if (text) url += `?${text}`
  }
  return url
}

async function send(path: string, opts: RequestOptions): Promise<Response> {
  const h = hooks!
  const headers: Record<string, string> = {}
  const token = h.token()
  if (token) headers.Authorization = token
  let body: BodyInit | undefined
  if (opts.form) {
    body = opts.form
  } else if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json;charset=utf-8'
    body = JSON.stringify(opts.body)
  }
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS)
  try {
    return await fetch(buildUrl(path, opts.params), {
      method: opts.method ?? 'GET',
      headers,
      body,
      signal: controller.signal,
    })
  } catch {
    if (!opts.quiet) h.error(h.tr.t('error.network'))
    throw new ApiError(0, h.tr.t('error.network'), [], !opts.quiet)
  } finally {
    clearTimeout(timer)
  }
}

function unauthorized(envelope: Envelope): ApiError {
  const h = hooks!
  const expired = (envelope.errors ?? []).some(
    (item) => item.code === 'session_expired' || item.code === 'account_disabled',
  )
  if (!unauthorizedOpen) {
    unauthorizedOpen = true
    const text = h.tr.t(expired ? 'error.sessionExpired' : 'error.signInRequired')
    void h.confirmSignIn(h.tr.t('error.signInTitle'), text).then(() => {
      unauthorizedOpen = false
      h.expired()
    })
  }
  return new ApiError(CODE_UNAUTHORIZED, envelope.message ?? '', envelope.errors ?? [], true)
}

// Reads an envelope answer; returns its code and data when the code is one of
// `accepted`, else throws an ApiError.
async function unwrap<T>(
  response: Response,
  opts: RequestOptions,
  accepted: readonly number[] = [CODE_OK],
): Promise<{ code: number; data: T }> {
  const h = hooks!
  let envelope: Envelope<T>
  try {
    envelope = (await response.json()) as Envelope<T>
    if (typeof envelope !== 'object' || envelope === null || typeof envelope.code !== 'number') throw new Error()
  } catch {
    const text = h.tr.t('error.badAnswer', { status: response.status })
    if (!opts.quiet) h.error(text)
    throw new ApiError(response.status, text, [], !opts.quiet)
  }
  if (accepted.includes(envelope.code)) return { code: envelope.code, data: envelope.data }
  if (envelope.code === CODE_UNAUTHORIZED && !opts.quiet) throw unauthorized(envelope)
  const text = describeFailure(h.tr, envelope)
  const notify = !opts.ownErrors && !opts.quiet
  if (notify) h.error(text)
  throw new ApiError(envelope.code, text, envelope.errors ?? [], notify)
}

export async function request<T = unknown>(path: string, opts: RequestOptions = {}): Promise<T> {
  const response = await send(path, opts)
  return (await unwrap<T>(response, opts)).data
}

// A call that may also succeed with another code than 20000 (the sign-in that
// asks for a second factor): the answer's code with its data.
export async function requestCoded<T = unknown>(
  path: string,
  accepted: readonly number[],
  opts: RequestOptions = {},
): Promise<{ code: number; data: T }> {
  const response = await send(path, opts)
  return unwrap<T>(response, opts, accepted)
}

// A file download: the answer's bytes, named by Content-Disposition or
// `fallback`. A failure comes back as an envelope and is reported as usual.
export async function download(path: string, fallback: string, opts: RequestOptions = {}): Promise<Download> {
  const response = await send(path, { method: 'POST', ...opts })
  const type = response.headers.get('Content-Type') ?? ''
  if (!response.ok || type.includes('application/json')) {
    await unwrap(response, opts)
    // An envelope that claims success carries no file.
    const text = hooks!.tr.t('error.badAnswer', { status: response.status })
    hooks!.error(text)
    throw new ApiError(response.status, text, [], true)
  }
  let blob: Blob
  try {
    blob = await response.blob()
  } catch {
    hooks!.error(hooks!.tr.t('error.network'))
    throw new ApiError(0, hooks!.tr.t('error.network'), [], true)
  }
  return { blob, name: fileNameFromDisposition(response.headers.get('Content-Disposition'), fallback) }
}
