import type { SecurityRisk, SeriesPoint } from '../../api'

export const REFRESH_MS = 30_000
export const STALE_MS = 90_000

// Stale when nothing has been received yet or the last success is older than 90 s.
export function isStale(lastSuccessAt: number, now: number): boolean {
  return lastSuccessAt <= 0 || now - lastSuccessAt > STALE_MS
}

const SEVERITY_ORDER: Record<string, number> = { critical: 0, warning: 1 }

// Notices with the most severe first; the server's order is kept within a severity.
export function sortRisks(risks: SecurityRisk[] | null | undefined): SecurityRisk[] {
  return [...(risks ?? [])]
    .map((risk, index) => ({ risk, index }))
    .sort((a, b) => (SEVERITY_ORDER[a.risk.severity] ?? 2) - (SEVERITY_ORDER[b.risk.severity] ?? 2) || a.index - b.index)
    .map((x) => x.risk)
}

export function riskAlertType(severity: string): 'error' | 'warning' | 'info' {
  return severity === 'critical' ? 'error' : severity === 'warning' ? 'warning' : 'info'
}

// An online count, or "?" when Hysteria2's Traffic Stats API could not be asked.
export function onlineText(value: number, apiReachable: boolean): string {
  return apiReachable ? String(value) : '?'
}

function pad(n: number): string {
  return n < 10 ? `0${n}` : String(n)
}

// Axis label of a bucket: time of day for short ranges, day and hour for 7 days.
export function bucketLabel(ts: number, range: string): string {
  const d = new Date(ts)
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}`
  return range === '7d' ? `${pad(d.getDate())}.${pad(d.getMonth() + 1)} ${time}` : time
}

// Series values in bytes; a bucket without traffic is 0.
export function trafficValues(points: SeriesPoint[], key: 'download' | 'upload'): number[] {
  return points.map((p) => p[key] ?? 0)
}

// A series with fewer samples than this is drawn with a dot on each sample, so
// that the first sample after start is visible (a line needs two); longer
// series are lines alone.
export const FEW_POINTS = 10
export const FEW_POINTS_RADIUS = 3

// Samples a series holds: its values other than the gaps.
export function sampleCount(values: readonly (number | null | undefined)[]): number {
  return values.reduce<number>((n, v) => (v === null || v === undefined || !Number.isFinite(v) ? n : n + 1), 0)
}

// Radius of the dots of a series of `values`: none for a long one.
export function pointRadius(values: readonly (number | null | undefined)[]): number {
  return sampleCount(values) < FEW_POINTS ? FEW_POINTS_RADIUS : 0
}

// Whether the x axis keeps half a bucket free at both ends, which puts a lone
// sample in the middle of the chart rather than on the y axis.
export function offsetAxis(labelCount: number): boolean {
  return labelCount < FEW_POINTS
}
