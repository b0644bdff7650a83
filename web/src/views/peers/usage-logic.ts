import type { UsageBucket, UsageRange, UsageVo } from '../../api'

export const USAGE_RANGES: readonly UsageRange[] = ['24h', '7d', '30d']

// A formatter for the server's time zone, or the browser's own when the
// browser does not know that zone's name.
function formatter(locale: string | undefined, zone: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  if (zone) {
    try {
      return new Intl.DateTimeFormat(locale, { ...options, timeZone: zone })
    } catch {
      // An unknown zone name: fall through.
    }
  }
  return new Intl.DateTimeFormat(locale, options)
}

const DAY: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short' }
const TIME: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }
// Only to tell days apart.
const DAY_KEY: Intl.DateTimeFormatOptions = { year: 'numeric', month: '2-digit', day: '2-digit' }

// Axis labels of the buckets, in the browser's locale and the server's time
// zone (where the buckets begin): days as dates; hours as HH:mm, with the
// day in front when the buckets span more than one day.
export function bucketLabels(
  buckets: readonly Pick<UsageBucket, 'start'>[],
  unit: string,
  zone: string,
  locale?: string,
): string[] {
  if (buckets.length === 0) return []
  if (unit === 'day') {
    const day = formatter(locale, zone, DAY)
    return buckets.map((b) => day.format(b.start))
  }
  const key = formatter(locale, zone, DAY_KEY)
  const crossesDays = key.format(buckets[0].start) !== key.format(buckets[buckets.length - 1].start)
  const label = formatter(locale, zone, crossesDays ? { ...DAY, ...TIME } : TIME)
  return buckets.map((b) => label.format(b.start))
}

export interface UsageSeries {
  labels: string[]
  download: number[]
  upload: number[]
  total: number
}

// What the chart draws, and the range's total (download plus upload).
export function usageSeries(usage: UsageVo | null, locale?: string): UsageSeries {
  const buckets = usage?.buckets ?? []
  return {
    labels: bucketLabels(buckets, usage?.unit ?? 'hour', usage?.timeZone ?? '', locale),
    download: buckets.map((b) => b.download ?? 0),
    upload: buckets.map((b) => b.upload ?? 0),
    total: (usage?.download ?? 0) + (usage?.upload ?? 0),
  }
}
