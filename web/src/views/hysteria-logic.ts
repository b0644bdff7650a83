export type StatsListen = 'canonical' | 'allInterfaces' | 'unreachable'

// Host part of a listen address: "127.0.0.1:25413" → "127.0.0.1",
// "[::1]:25413" → "::1", ":25413" → "".
export function listenHost(listen: string): string {
  const text = listen.trim()
  if (text.startsWith('[')) {
    const end = text.indexOf(']')
    return end > 0 ? text.slice(1, end) : text
  }
  const colon = text.lastIndexOf(':')
  return colon >= 0 ? text.slice(0, colon) : text
}

// How the panel can reach the Traffic Stats API at this listen address.
export function statsListenKind(listen: string): StatsListen {
  const host = listenHost(listen)
  if (host === '127.0.0.1') return 'canonical'
  if (host === '' || host === '0.0.0.0') return 'allInterfaces'
  return 'unreachable'
}
