import { describe, expect, it } from 'vitest'
import { statsListenKind } from './hysteria-logic'

describe('Traffic Stats listen address', () => {
  it.each([
    ['127.0.0.1:25413', 'canonical'],
    [' 127.0.0.1:25413 ', 'canonical'],
    [':25413', 'allInterfaces'],
    ['0.0.0.0:25413', 'allInterfaces'],
    ['10.0.0.5:25413', 'unreachable'],
    ['[::1]:25413', 'unreachable'],
    ['localhost:25413', 'unreachable'],
  ])('%j is %s', (listen, kind) => {
    expect(statsListenKind(listen)).toBe(kind)
  })
})
