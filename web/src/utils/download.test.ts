import { describe, expect, it } from 'vitest'
import { fileNameFromDisposition } from './download'

describe('fileNameFromDisposition', () => {
  it.each([
    ['attachment; filename=PeerExport-20260101120000.json', 'PeerExport-20260101120000.json'],
    ['attachment; filename= kelto-admin-1.log ', 'kelto-admin-1.log'],
    ['attachment; filename="quoted.yaml"', 'quoted.yaml'],
    ['attachment; filename=../../etc/passwd', '.._.._etc_passwd'],
    ['attachment; filename=', 'fallback.json'],
    ['inline', 'fallback.json'],
    [null, 'fallback.json'],
    ['', 'fallback.json'],
  ])('%j -> %s', (header, name) => {
    expect(fileNameFromDisposition(header, 'fallback.json')).toBe(name)
  })
})
