import { describe, expect, it } from 'vitest'
import { checkImportFile, newPeerForm, oneMonthLater, quotaBytes, quotaParts, savePayload, subscriptionLink } from './logic'

describe('new peer defaults', () => {
  it('start unlimited, one month long, with 3 devices, enabled', () => {
    const now = new Date(2026, 4, 10, 12, 0, 0).getTime()
    const form = newPeerForm(now)
    const body = savePayload({ ...form, name: 'office01' })
    expect(body).toEqual({
      name: 'office01',
      remark: '',
      quotaBytes: -1,
      expiresAt: new Date(2026, 5, 10, 12, 0, 0).getTime(),
      maxDevices: 3,
      disabled: 0,
    })
  })

  it.each([
    [new Date(2026, 0, 31, 9, 30), new Date(2026, 1, 28, 9, 30)], // into a shorter month
    [new Date(2028, 0, 31, 9, 30), new Date(2028, 1, 29, 9, 30)], // leap year
    [new Date(2026, 11, 15, 0, 0), new Date(2027, 0, 15, 0, 0)], // over the year end
  ])('one month after %s is %s', (from, to) => {
    expect(oneMonthLater(from.getTime())).toBe(to.getTime())
  })
})

describe('quota', () => {
  it.each([
    [-1, 'GB', -1],
    [-0.5, 'GB', -1],
    [null, 'GB', -1],
    [0, 'GB', 0],
    [1.5, 'GB', 1610612736],
    [10, 'MB', 10485760],
    [5, 'Bytes', 5],
  ] as const)('%s %s is %d bytes', (value, unit, bytes) => {
    expect(quotaBytes(value, unit)).toBe(bytes)
  })

  it.each([-1, 0, 1, 1023, 1024, 5 * 1024 ** 3, 3 * 1024 ** 4, 1536 * 1024 ** 2])('round-trips %d bytes through the form', (bytes) => {
    const parts = quotaParts(bytes)
    expect(quotaBytes(parts.value, parts.unit)).toBe(bytes)
  })
})

describe('save payload', () => {
  it('sends a secret only when one is typed, trimmed', () => {
    const form = { ...newPeerForm(0), name: ' office01 ', secret: '   ' }
    expect('secret' in savePayload(form)).toBe(false)
    expect(savePayload({ ...form, secret: ' new-secret ' }).secret).toBe('new-secret')
    expect(savePayload(form).name).toBe('office01')
  })

  it('sends a cleared expiry as 0 and the switch as 0 or 1', () => {
    const body = savePayload({ ...newPeerForm(0), name: 'office01', expiresAt: null, disabled: true })
    expect(body.expiresAt).toBe(0)
    expect(body.disabled).toBe(1)
  })
})

describe('import file check', () => {
  it.each([
    [{ name: 'backup.json', size: 10 }, null],
    [{ name: 'BACKUP.JSON', size: 10 }, null],
    [{ name: 'backup.json', size: 2 * 1024 * 1024 }, null],
    [{ name: 'backup.json', size: 2 * 1024 * 1024 + 1 }, 'importTooLarge'],
    [{ name: 'backup.yaml', size: 10 }, 'importWrongType'],
    [{ name: 'json', size: 10 }, 'importWrongType'],
  ])('%j -> %s', (file, refusal) => {
    expect(checkImportFile(file)).toBe(refusal)
  })
})

describe('subscription link', () => {
  const path = '/sub/AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde'
  it.each([
    // The server's public address wins over where the console happens to be opened.
    [{ path, url: `https://panel.example.com${path}` }, 'http://10.0.0.5:8080', '', `https://panel.example.com${path}`],
    [{ path, url: null }, 'http://10.0.0.5:8080', '', `http://10.0.0.5:8080${path}`],
    [{ path, url: null }, 'https://panel.example.com', '/admin', `https://panel.example.com/admin${path}`],
    [{ path, url: null }, 'https://panel.example.com', '/admin/', `https://panel.example.com/admin${path}`],
    [{ path, url: '' }, 'http://[::1]:2096', '', `http://[::1]:2096${path}`],
  ])('%j at %s%s is %s', (subscription, origin, base, link) => {
    expect(subscriptionLink(subscription, origin, base)).toBe(link)
  })
})
