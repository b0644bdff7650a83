// Turning the server's error items into the texts people read.

export interface FieldError {
  code: string
  field?: string
  message: string
  params?: Record<string, string>
}

export interface Envelope<T = unknown> {
  code: number
  type?: string
  message?: string
  errors?: FieldError[]
  data: T
}

export interface Translator {
  t: (key: string, params?: Record<string, unknown>) => string
  te: (key: string) => boolean
}

export function fieldLabel(tr: Translator, field: string): string {
  const key = `error.field.${field}`
  return tr.te(key) ? tr.t(key) : field
}

// One item in the person's language: its code through the dictionary with
// the item's params and the field's label, else the server's own text.
export function translateItem(tr: Translator, item: FieldError): string {
  const key = `error.code.${item.code}`
  if (item.code && tr.te(key)) {
    const field = item.field ? fieldLabel(tr, item.field) : ''
    return tr.t(key, { ...(item.params ?? {}), field })
  }
  return item.message
}

// The notice for a failed answer: an item without a field alone; otherwise
// "label: message" for the items with fields, joined by "; "; otherwise the
// envelope's message.
export function describeFailure(tr: Translator, envelope: Pick<Envelope, 'message' | 'errors'>): string {
  const items = envelope.errors ?? []
  const general = items.find((item) => !item.field)
  if (general) return translateItem(tr, general)
  const withFields = items.filter((item) => item.field)
  if (withFields.length > 0) {
    return withFields.map((item) => `${fieldLabel(tr, item.field!)}: ${translateItem(tr, item)}`).join('; ')
  }
  if (envelope.message) return envelope.message
  return tr.t('error.unknown')
}

// Field errors of an answer keyed by field, for forms that show them beside
// their fields. Only the first error of a field is kept.
export function fieldErrorMap(tr: Translator, items: FieldError[] | undefined): Record<string, string> {
  const map: Record<string, string> = {}
  for (const item of items ?? []) {
    if (item.field && !(item.field in map)) map[item.field] = translateItem(tr, item)
  }
  return map
}

// A refused form, split for display: the errors beside the named fields, and
// the text above the form (an item without a field; else the envelope's
// message when no field has an error; else nothing).
export function formFailure(
  tr: Translator,
  err: { errors?: FieldError[]; message: string },
  fields: readonly string[],
): { byField: Record<string, string>; general: string } {
  const byField = fieldErrorMap(tr, err.errors)
  const item = (err.errors ?? []).find((entry) => !entry.field)
  if (item) return { byField, general: translateItem(tr, item) }
  return { byField, general: fields.some((field) => byField[field]) ? '' : err.message }
}
