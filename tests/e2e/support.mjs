// Shared by the browser tests: the browser, one signed-in page per test with a
// screenshot when the test fails, and small clients of the panel's API and of
// the Hysteria2 stand-in's control API. tests/e2e/run sets the E2E_* variables.
import { createRequire } from 'node:module'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'

const require = createRequire(new URL('../../web/package.json', import.meta.url))
const { chromium } = require('playwright-core')

function env(name) {
  const value = process.env[name]
  if (!value) throw new Error(`${name} is not set: start the browser tests with tests/e2e/run`)
  return value
}

export const baseUrl = env('E2E_BASE_URL')
const statsUrl = env('E2E_STATS_URL')
const statsSecret = env('E2E_STATS_SECRET')
export const adminUser = env('E2E_ADMIN_USER')
export const initialPassword = env('E2E_ADMIN_PASSWORD')
// What the password flow changes the initial password to; every later flow
// signs in with it.
export const newPassword = 'e2e-Changed-pass-7'
const results = env('E2E_RESULTS')
export const screenshotsDir = process.env.E2E_SCREENSHOTS ?? ''

// The panel refuses the user agents of scanners and of command-line clients.
const USER_AGENT = 'kelto-e2e'
export const TIMEOUT_MS = 15_000

export async function launchBrowser() {
  return chromium.launch({
    executablePath: env('E2E_CHROMIUM'),
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  })
}

// A name nobody else uses in this run (the peer name rule allows it).
export function uniqueName(prefix) {
  return `${prefix}-${Date.now().toString(36)}${Math.floor(Math.random() * 1296).toString(36)}`
}

function fileSafe(text) {
  return text.replace(/[^A-Za-z0-9._-]+/g, '_').slice(0, 120)
}

// Runs `body(page, context)` in a fresh browser context; on failure saves a
// screenshot named after the test into the results folder. Uncaught errors in
// the page fail the test too: the console must never end in a raw exception.
// So does anything the panel's Content-Security-Policy refused (a script,
// style, image or request the console needs and the policy does not allow).
//   options.session: 'none' (signed out) or 'admin' (default: signed in)
//   options.language: stored language ('en' by default; null leaves it unset)
//   options.context: more options of the browser context
export async function withPage(t, browser, options, body) {
  const language = options.language === undefined ? 'en' : options.language
  const storage = []
  if (language) storage.push({ name: 'language', value: language })
  if ((options.session ?? 'admin') === 'admin') {
    const jwt = await signedInToken()
    storage.push({ name: 'accessToken', value: `${jwt.tokenType} ${jwt.accessToken}` })
    storage.push({ name: 'forcePasswordChange', value: 'false' })
  }
  const context = await browser.newContext({
    baseURL: baseUrl,
    viewport: { width: 1366, height: 860 },
    acceptDownloads: true,
    storageState: { cookies: [], origins: [{ origin: baseUrl, localStorage: storage }] },
    ...options.context,
  })
  context.setDefaultTimeout(TIMEOUT_MS)
  const violations = await watchPolicyViolations(context)
  const page = await context.newPage()
  const pageErrors = []
  page.on('pageerror', (error) => pageErrors.push(error))
  try {
    await body(page, context)
    assert.deepEqual(pageErrors.map(String), [], 'uncaught errors in the page')
    assert.deepEqual(violations, [], 'refused by the Content-Security-Policy')
  } catch (error) {
    mkdirSync(results, { recursive: true })
    const file = join(results, `${fileSafe(t.fullName ?? t.name)}.png`)
    await page.screenshot({ path: file, fullPage: true }).catch(() => {})
    console.error(`screenshot of the failure: ${file}`)
    throw error
  } finally {
    await context.close()
  }
}

// Collects what the Content-Security-Policy refused in any page of `context`:
// the documents' securitypolicyviolation events, and the browser's console
// messages about the policy (which also tell of a refusal before the first
// script ran). The returned list fills as the pages run.
async function watchPolicyViolations(context) {
  const violations = []
  await context.exposeBinding('__e2ePolicyViolation', (_source, text) => {
    violations.push(text)
  })
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      const where = event.sourceFile ? ` at ${event.sourceFile}:${event.lineNumber}` : ''
      window.__e2ePolicyViolation(`${event.effectiveDirective} refused ${event.blockedURI || '(inline)'}${where}`)
    })
  })
  context.on('console', (message) => {
    if (message.text().includes('Content Security Policy')) violations.push(message.text())
  })
  return violations
}

// ---------------------------------------------------------------------------
// The panel's API, for setting up and reading back what a flow did.

// The panel allows a few calls a second per client and path ("click too
// fast", code 429); the set-up of a test makes bursts, so it waits for the
// next token.
async function call(method, path, options = {}) {
  for (let attempt = 1; ; attempt++) {
    const envelope = await callOnce(method, path, options)
    if (envelope.code !== 429 || attempt === 20) return envelope
    await new Promise((resolve) => setTimeout(resolve, 250))
  }
}

async function callOnce(method, path, { token, body, form } = {}) {
  const headers = { 'User-Agent': USER_AGENT }
  if (token) headers.Authorization = token
  let payload
  if (form) payload = form
  else if (body !== undefined) {
    headers['Content-Type'] = 'application/json;charset=utf-8'
    payload = JSON.stringify(body)
  }
  const answer = await fetch(baseUrl + '/api' + path, { method, headers, body: payload })
  const text = await answer.text()
  let envelope
  try {
    envelope = JSON.parse(text)
  } catch {
    throw new Error(`${method} ${path}: HTTP ${answer.status}, not JSON: ${text.slice(0, 200)}`)
  }
  return envelope
}

async function expectOk(method, path, options) {
  const envelope = await call(method, path, options)
  if (envelope.code !== 20000) {
    throw new Error(`${method} ${path}: ${JSON.stringify(envelope).slice(0, 400)}`)
  }
  return envelope.data
}

export async function login(password) {
  return call('POST', '/auth/login', { body: { username: adminUser, pass: password } })
}

// A token of the administrator after the forced change. When the password
// flow has not run (a single test file), the change is made here.
export async function signedInToken() {
  let answer = await login(newPassword)
  if (answer.code !== 20000) {
    const first = await login(initialPassword)
    if (first.code !== 20000) throw new Error(`login: ${JSON.stringify(answer)}`)
    await expectOk('POST', '/admin/change-password', {
      token: `${first.data.tokenType} ${first.data.accessToken}`,
      body: { oldPassword: initialPassword, newPassword },
    })
    answer = await login(newPassword)
  }
  if (answer.code !== 20000) throw new Error(`login: ${JSON.stringify(answer)}`)
  return answer.data
}

export class Api {
  static async open() {
    const jwt = await signedInToken()
    return new Api(`${jwt.tokenType} ${jwt.accessToken}`)
  }

  constructor(token) {
    this.token = token
  }

  get(path) {
    return expectOk('GET', path, { token: this.token })
  }

  post(path, body) {
    return expectOk('POST', path, { token: this.token, body })
  }

  delete(path) {
    return expectOk('DELETE', path, { token: this.token })
  }

  // The peer named `name`, or undefined.
  async peerByName(name) {
    const page = await this.get(`/peers?pageNum=1&pageSize=50&name=${encodeURIComponent(name)}`)
    return (page.records ?? []).find((peer) => peer.name === name)
  }

  async createPeer(fields) {
    await this.post('/peers', {
      quotaBytes: -1,
      expiresAt: 0,
      maxDevices: 3,
      disabled: 0,
      ...fields,
    })
    const peer = await this.peerByName(fields.name)
    assert.ok(peer, `peer ${fields.name} was not created`)
    return peer
  }
}

// ---------------------------------------------------------------------------
// The Hysteria2 stand-in's control API.

async function sim(method, path, body) {
  const answer = await fetch(statsUrl + path, {
    method,
    headers: { Authorization: statsSecret, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await answer.text()
  if (!answer.ok) throw new Error(`stand-in ${path}: HTTP ${answer.status} ${text}`)
  return JSON.parse(text)
}

export const standIn = {
  // One client connecting with `secret`, through the panel's auth endpoint.
  connect: (secret) => sim('POST', '/_sim/connect', { auth: secret, addr: '198.51.100.20:41000' }),
  // Brings every admitted client online now.
  settle: () => sim('POST', '/_sim/settle', {}),
  // {"online": {id: devices}, "pending": ..., "kicks": [[ids]], "traffic": ...}
  state: () => sim('GET', '/_sim/state'),
  // Bytes a connected user moved, as the next traffic read reports them.
  traffic: (id, tx, rx) => sim('POST', '/_sim/traffic', { id, tx, rx }),
}

// ---------------------------------------------------------------------------
// Pieces of the console.

// The transient notice (top of the page) holding `text`.
export function notice(page, text) {
  return page.locator('.n-message').filter({ hasText: text })
}

// The open confirmation dialog.
export function dialog(page) {
  return page.locator('.n-dialog')
}

// The table row of the peer named `name`.
export function peerRow(page, name) {
  return page.locator('tbody tr.n-data-table-tr').filter({ has: page.locator('.name', { hasText: name }) })
}

// The card of the peer named `name` (the peer list at phone width).
export function peerCard(page, name) {
  return page.locator('.peer-card').filter({ has: page.locator('.name', { hasText: name }) })
}

// Browser context options of a phone (below the console's phone-width limit).
export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }

// Opens the peer list and waits for its first table row, or its first card
// at phone width.
export async function openPeers(page) {
  await page.goto('/#/peers')
  await page.locator('tbody tr.n-data-table-tr, .peer-card').first().waitFor()
}

// Local date and time as the console writes it: year-month-day hour:minute:second.
export function localDateTime(ms) {
  const d = new Date(ms)
  const pad = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

// Waits until the input `field` holds `value`; fails naming what it holds.
export async function waitForValue(field, value) {
  try {
    await field.page().waitForFunction(
      ([element, wanted]) => element.value === wanted,
      [await field.elementHandle(), value],
      { timeout: TIMEOUT_MS },
    )
  } catch (error) {
    assert.equal(await field.inputValue().catch(() => undefined), value, String(error))
    throw error
  }
}
