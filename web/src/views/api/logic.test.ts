import { describe, expect, it } from 'vitest'
import { groupOperations, limitsText, schemaRows, typeText, type OpenApiDocument, type Schema } from './logic'

// A small description in the shape the server writes.
const doc: OpenApiDocument = {
  openapi: '3.1.0',
  tags: [{ name: 'Peers' }, { name: 'Health' }],
  paths: {
    '/healthz': {
      get: {
        tags: ['Health'],
        summary: 'Health probe',
        security: [],
        responses: { '200': { description: 'Healthy.', content: { 'application/json': { schema: { $ref: '#/components/schemas/Health' } } } } },
      },
    },
    '/api/peers/{id}': {
      patch: {
        tags: ['Peers'],
        summary: 'Change a peer',
        parameters: [{ name: 'id', in: 'path', required: true, description: 'The peer id.', schema: { type: 'integer', minimum: 1 } }],
        requestBody: { content: { 'application/json': { schema: { $ref: '#/components/schemas/PeerUpdateDto' } } } },
        security: [{ adminBearer: [] }],
        responses: {
          '200': {
            description: 'The envelope.',
            content: {
              'application/json': {
                schema: {
                  oneOf: [
                    { type: 'object', properties: { code: { type: 'integer', const: 20000 }, data: { $ref: '#/components/schemas/Page' } } },
                    { $ref: '#/components/schemas/Failure' },
                  ],
                },
              },
            },
          },
          '429': { description: 'click too fast', content: { 'application/json': { schema: { $ref: '#/components/schemas/Failure' } } } },
        },
        'x-error-items': [{ code: 50000, item: 'peer_name_taken', when: 'another peer has the name' }],
      },
      get: {
        tags: ['Peers'],
        summary: 'One peer',
        security: [{}, { metricsBearer: [] }],
        responses: { '200': { description: 'The file.', content: { 'application/octet-stream': { schema: { type: 'string', format: 'binary' } } } } },
      },
    },
  },
  components: {
    schemas: {
      Health: { type: 'object', properties: { ok: { type: 'boolean' } }, required: ['ok'] },
      Failure: { type: 'object', properties: { code: { type: 'integer' } } },
      PeerUpdateDto: {
        type: 'object',
        properties: {
          name: { type: 'string', pattern: '^x$', description: 'A peer name.' },
          secret: { type: 'string', minLength: 6, maxLength: 128 },
          disabled: { type: 'integer', enum: [0, 1] },
          configs: {
            type: 'array',
            items: { type: 'object', properties: { key: { type: 'string', minLength: 1 } }, required: ['key'] },
          },
        },
        required: ['name'],
      },
      Page: {
        type: 'object',
        properties: {
          records: { type: 'array', items: { $ref: '#/components/schemas/Peer' } },
          total: { type: 'integer', exclusiveMinimum: 0 },
          url: { type: ['string', 'null'] },
          health: { anyOf: [{ $ref: '#/components/schemas/Health' }, { type: 'null' }] },
        },
        required: ['records', 'total'],
      },
      Peer: { type: 'object', properties: { id: { type: 'integer' }, quota: { type: 'integer', minimum: -1 } }, required: ['id'] },
    },
  },
}

describe('schema rows', () => {
  it('flattens nested objects and lists of objects, resolving references', () => {
    const rows = schemaRows(doc, { $ref: '#/components/schemas/Page' })
    expect(rows.map((r) => [r.name, r.type, r.required])).toEqual([
      ['records', 'Peer[]', true],
      ['records[].id', 'integer', true],
      ['records[].quota', 'integer', false],
      ['total', 'integer', true],
      ['url', 'string | null', false],
      ['health', 'Health | null', false],
      ['health.ok', 'boolean', true],
    ])
  })

  it('writes the limits of each kind of rule', () => {
    const cases: [Schema, string][] = [
      [{ type: 'string', minLength: 6, maxLength: 128 }, '6–128 chars'],
      [{ type: 'string', minLength: 4, maxLength: 4 }, '4 chars'],
      [{ type: 'array', maxItems: 3 }, '≤ 3 items'],
      [{ type: 'integer', minimum: -1 }, '≥ -1'],
      [{ type: 'integer', exclusiveMinimum: 0 }, '> 0'],
      [{ type: 'integer', enum: [0, 1] }, 'one of 0, 1'],
      [{ type: ['string', 'null'], enum: ['a', null] }, 'one of a, null'],
      [{ type: 'string', pattern: '^a$' }, 'pattern ^a$'],
      [{ type: 'boolean' }, ''],
    ]
    for (const [schema, text] of cases) expect(limitsText(doc, schema)).toBe(text)
  })

  it('names a value that is not an object by its type', () => {
    expect(schemaRows(doc, { type: 'null' })).toEqual([{ name: '(value)', type: 'null', required: true, limits: '', description: '' }])
    expect(typeText(doc, { type: 'string', format: 'binary' })).toBe('file')
    expect(typeText(doc, { type: 'string', const: 'Bearer' })).toBe('"Bearer"')
  })
})

describe('operations', () => {
  it('groups by tag in the document order and reads each part', () => {
    const groups = groupOperations(doc)
    expect(groups.map((g) => [g.tag, g.operations.map((o) => o.id)])).toEqual([
      ['Peers', ['get /api/peers/{id}', 'patch /api/peers/{id}']],
      ['Health', ['get /healthz']],
    ])
    const patch = groups[0].operations[1]
    expect(patch.method).toBe('PATCH')
    expect(patch.security).toEqual(['adminBearer'])
    expect(patch.parameters).toEqual([{ name: 'id', type: 'integer', required: true, limits: '≥ 1', description: 'path: The peer id.' }])
    expect(patch.bodyMedia).toBe('application/json')
    expect(patch.body.map((r) => r.name)).toEqual(['name', 'secret', 'disabled', 'configs', 'configs[].key'])
    expect(patch.body[0]).toMatchObject({ required: true, limits: 'pattern ^x$', description: 'A peer name.' })
    expect(patch.data?.map((r) => r.name)).toContain('records[].id')
    expect(patch.answers.map((a) => a.status)).toEqual(['200', '429'])
    expect(patch.errors).toEqual([{ code: 50000, item: 'peer_name_taken', when: 'another peer has the name' }])
  })

  it('tells open routes, optional credentials and answers without JSON apart', () => {
    const [peers, health] = groupOperations(doc)
    expect(health.operations[0].security).toEqual([''])
    expect(health.operations[0].data?.map((r) => r.name)).toEqual(['ok'])
    expect(peers.operations[0].security).toEqual(['', 'metricsBearer'])
    expect(peers.operations[0].data).toBeNull()
    const nullData: OpenApiDocument = structuredClone(doc)
    const envelope = nullData.paths['/api/peers/{id}'].patch.responses!['200'].content!['application/json'].schema!
    ;((envelope.oneOf as Schema[])[0].properties as Record<string, Schema>).data = { type: 'null' }
    expect(groupOperations(nullData)[0].operations[1].data).toEqual([])
  })

  it('filters by method, path, summary or tag', () => {
    expect(groupOperations(doc, 'PATCH').flatMap((g) => g.operations.map((o) => o.id))).toEqual(['patch /api/peers/{id}'])
    expect(groupOperations(doc, 'health').map((g) => g.tag)).toEqual(['Health'])
    expect(groupOperations(doc, 'nothing like it')).toEqual([])
  })
})
