// Reads the API's OpenAPI description (GET /api/openapi.json) into rows the
// API page shows: operations grouped by tag, and every schema flattened into
// one row per field ("records[].id").

export type Schema = Record<string, unknown>

export interface OpenApiDocument {
  openapi: string
  info?: { title?: string; version?: string; description?: string }
  tags?: { name: string }[]
  paths: Record<string, Record<string, Operation>>
  components?: { schemas?: Record<string, Schema>; securitySchemes?: Record<string, Schema> }
}

interface Parameter {
  name: string
  in: string
  required?: boolean
  description?: string
  schema?: Schema
}

interface Media {
  schema?: Schema
}

interface Operation {
  tags?: string[]
  summary?: string
  description?: string
  parameters?: Parameter[]
  requestBody?: { description?: string; content?: Record<string, Media> }
  responses?: Record<string, { description?: string; content?: Record<string, Media> }>
  security?: Record<string, string[]>[]
  'x-error-items'?: ErrorItem[]
}

export interface ErrorItem {
  code: number
  item?: string
  when: string
}

export interface FieldRow {
  name: string
  type: string
  required: boolean
  limits: string
  description: string
}

export interface AnswerRow {
  status: string
  description: string
  media: string[]
}

export interface OperationView {
  id: string
  method: string
  path: string
  summary: string
  description: string
  // Names of the security schemes any one of which is enough; '' stands for
  // "no credential needed".
  security: string[]
  parameters: FieldRow[]
  bodyMedia: string
  body: FieldRow[]
  // The envelope's data on success, or the JSON answer of a route without
  // the envelope; null when the route answers no JSON.
  data: FieldRow[] | null
  answers: AnswerRow[]
  errors: ErrorItem[]
}

export interface TagView {
  tag: string
  operations: OperationView[]
}

const METHODS = ['get', 'head', 'post', 'put', 'patch', 'delete']
const MAX_DEPTH = 8

// The schema a $ref names, or the schema itself.
export function resolve(doc: OpenApiDocument, schema: Schema | undefined): Schema {
  let current = schema ?? {}
  for (let hops = 0; typeof current.$ref === 'string' && hops < 16; hops++) {
    const name = current.$ref.replace('#/components/schemas/', '')
    current = doc.components?.schemas?.[name] ?? {}
  }
  return current
}

function refName(schema: Schema | undefined): string | undefined {
  return typeof schema?.$ref === 'string' ? schema.$ref.replace('#/components/schemas/', '') : undefined
}

// The schema's alternatives when it is "X or null" (type lists, anyOf/oneOf
// with a null member): X alone, and whether null is allowed.
function withoutNull(doc: OpenApiDocument, schema: Schema): { schema: Schema; nullable: boolean } {
  const resolved = resolve(doc, schema)
  const type = resolved.type
  if (Array.isArray(type) && type.includes('null')) {
    const rest = type.filter((t) => t !== 'null')
    return { schema: { ...resolved, type: rest.length === 1 ? rest[0] : rest }, nullable: true }
  }
  const union = (resolved.anyOf ?? resolved.oneOf) as Schema[] | undefined
  if (Array.isArray(union) && union.length === 2) {
    const other = union.filter((s) => resolve(doc, s).type !== 'null')
    if (other.length === 1) return { schema: other[0], nullable: true }
  }
  return { schema, nullable: false }
}

export function typeText(doc: OpenApiDocument, schema: Schema | undefined): string {
  if (!schema) return ''
  const { schema: inner, nullable } = withoutNull(doc, schema)
  const name = refName(inner)
  const resolved = resolve(doc, inner)
  let text: string
  if (resolved.const !== undefined) {
    text = JSON.stringify(resolved.const)
  } else if (resolved.type === 'array') {
    text = `${typeText(doc, resolved.items as Schema) || 'any'}[]`
  } else if (name) {
    text = name
  } else if (Array.isArray(resolved.type)) {
    text = resolved.type.join(' | ')
  } else if (typeof resolved.type === 'string') {
    text = resolved.format === 'binary' ? 'file' : resolved.type
  } else if (Array.isArray(resolved.oneOf ?? resolved.anyOf)) {
    text = ((resolved.oneOf ?? resolved.anyOf) as Schema[]).map((s) => typeText(doc, s)).join(' | ')
  } else {
    text = 'any'
  }
  return nullable ? `${text} | null` : text
}

// The limits a schema sets, in a short form: "6–128 chars", "≥ -1", "> 0",
// "one of 0, 1", "pattern ^…$".
export function limitsText(doc: OpenApiDocument, schema: Schema | undefined): string {
  if (!schema) return ''
  const s = resolve(doc, withoutNull(doc, schema).schema)
  const parts: string[] = []
  const range = (lo: unknown, hi: unknown, unit: string) => {
    if (lo !== undefined && hi !== undefined) parts.push(lo === hi ? `${lo} ${unit}` : `${lo}–${hi} ${unit}`)
    else if (lo !== undefined) parts.push(`≥ ${lo} ${unit}`)
    else if (hi !== undefined) parts.push(`≤ ${hi} ${unit}`)
  }
  range(s.minLength, s.maxLength, 'chars')
  range(s.minItems, s.maxItems, 'items')
  if (s.minimum !== undefined) parts.push(`≥ ${s.minimum}`)
  if (s.exclusiveMinimum !== undefined) parts.push(`> ${s.exclusiveMinimum}`)
  if (s.maximum !== undefined) parts.push(`≤ ${s.maximum}`)
  if (Array.isArray(s.enum)) parts.push(`one of ${s.enum.map((v) => (v === null ? 'null' : String(v))).join(', ')}`)
  if (typeof s.pattern === 'string') parts.push(`pattern ${s.pattern}`)
  return parts.join('; ')
}

// One row per field of `schema`, nested objects and lists of objects below
// their field ("records[].id"). A schema that is not an object gives one row
// named by `name` (or "(value)").
export function schemaRows(doc: OpenApiDocument, schema: Schema | undefined, name = '', depth = 0): FieldRow[] {
  if (!schema) return []
  const inner = withoutNull(doc, schema).schema
  const resolved = resolve(doc, inner)
  if (resolved.type === 'object' && resolved.properties && depth < MAX_DEPTH) {
    const required = (resolved.required as string[] | undefined) ?? []
    const rows: FieldRow[] = []
    for (const [key, property] of Object.entries(resolved.properties as Record<string, Schema>)) {
      const path = name ? `${name}.${key}` : key
      rows.push(fieldRow(doc, path, property, required.includes(key)))
      rows.push(...childRows(doc, property, path, depth + 1))
    }
    return rows
  }
  if (resolved.type === 'array') return childRows(doc, inner, name, depth)
  return name ? [] : [fieldRow(doc, '(value)', schema, true)]
}

function childRows(doc: OpenApiDocument, schema: Schema, path: string, depth: number): FieldRow[] {
  const resolved = resolve(doc, withoutNull(doc, schema).schema)
  if (resolved.type === 'object') return schemaRows(doc, resolved, path, depth)
  if (resolved.type === 'array') {
    const items = resolve(doc, withoutNull(doc, (resolved.items as Schema) ?? {}).schema)
    if (items.type === 'object') return schemaRows(doc, items, `${path}[]`, depth)
  }
  return []
}

function fieldRow(doc: OpenApiDocument, name: string, schema: Schema, required: boolean): FieldRow {
  const resolved = resolve(doc, schema)
  const description = (schema.description ?? resolved.description ?? '') as string
  return { name, type: typeText(doc, schema), required, limits: limitsText(doc, schema), description }
}

// The data of a success: the envelope's `data` when the 200 answer is the
// envelope (oneOf success | failure), else the JSON answer itself.
function dataSchema(doc: OpenApiDocument, op: Operation): Schema | undefined {
  const schema = op.responses?.['200']?.content?.['application/json']?.schema
  if (!schema) return undefined
  const alternatives = schema.oneOf as Schema[] | undefined
  if (Array.isArray(alternatives)) {
    for (const alternative of alternatives) {
      const props = resolve(doc, alternative).properties as Record<string, Schema> | undefined
      if (props?.code && (props.code as Schema).const === 20000) return props.data
    }
  }
  if (refName(schema) === 'Failure') return undefined
  return schema
}

export function securityNames(op: Operation): string[] {
  const requirements = op.security ?? []
  if (requirements.length === 0) return ['']
  return requirements.map((requirement) => Object.keys(requirement)[0] ?? '')
}

function operationView(doc: OpenApiDocument, method: string, path: string, op: Operation): OperationView {
  const parameters = (op.parameters ?? []).map((p) => ({
    ...fieldRow(doc, p.name, p.schema ?? {}, p.required ?? false),
    description: [p.in, p.description].filter(Boolean).join(': '),
  }))
  const bodyContent = Object.entries(op.requestBody?.content ?? {})[0]
  const data = dataSchema(doc, op)
  return {
    id: `${method} ${path}`,
    method: method.toUpperCase(),
    path,
    summary: op.summary ?? '',
    description: [op.description, op.requestBody?.description].filter(Boolean).join(' '),
    security: securityNames(op),
    parameters,
    bodyMedia: bodyContent?.[0] ?? '',
    body: bodyContent ? schemaRows(doc, bodyContent[1].schema) : [],
    // A success without data (null) has no fields to list.
    data: data ? (resolve(doc, data).type === 'null' ? [] : schemaRows(doc, data)) : null,
    answers: Object.entries(op.responses ?? {}).map(([status, answer]) => ({
      status,
      description: answer.description ?? '',
      media: Object.keys(answer.content ?? {}),
    })),
    errors: op['x-error-items'] ?? [],
  }
}

// Operations grouped by tag, tags in the document's order, then paths in
// the document's order; `filter` keeps those whose method, path, summary or
// tag contain it (any case).
export function groupOperations(doc: OpenApiDocument, filter = ''): TagView[] {
  const wanted = filter.trim().toLowerCase()
  const groups = new Map<string, OperationView[]>()
  for (const tag of doc.tags ?? []) groups.set(tag.name, [])
  for (const [path, item] of Object.entries(doc.paths ?? {})) {
    for (const method of METHODS) {
      const op = item[method]
      if (!op) continue
      const tag = op.tags?.[0] ?? ''
      const view = operationView(doc, method, path, op)
      const text = `${view.method} ${path} ${view.summary} ${tag}`.toLowerCase()
      if (wanted && !text.includes(wanted)) continue
      if (!groups.has(tag)) groups.set(tag, [])
      groups.get(tag)!.push(view)
    }
  }
  return [...groups].filter(([, ops]) => ops.length > 0).map(([tag, operations]) => ({ tag, operations }))
}

export function isOpenApiDocument(value: unknown): value is OpenApiDocument {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as OpenApiDocument).openapi === 'string' &&
    typeof (value as OpenApiDocument).paths === 'object'
  )
}
