// Checks the panel's API description (GET /api/openapi.json) with tools that
// are not ours:
//
//   node scripts/validate-openapi.mjs OPENAPI.json [SAMPLES.json]
//
// 1. @apidevtools/swagger-parser validates the document against the schema
//    of OpenAPI 3.1 documents and resolves every $ref.
// 2. Every schema in it compiles as JSON Schema 2020-12 under Ajv's strict
//    mode (unknown keywords, misplaced limits and wrong keyword types fail).
// 3. SAMPLES.json, when given, is a list of real answers
//    {method, path, body}: each body must match the 200 answer's JSON schema
//    of that operation.
// Both checks are first shown to fail on a broken copy, so that a validator
// that lets everything through cannot pass. Exits 1 on any failure. Runs on
// node 18.
import { readFileSync } from 'node:fs'
import SwaggerParser from '@apidevtools/swagger-parser'
import Ajv2020 from 'ajv/dist/2020.js'

const [documentFile, samplesFile] = process.argv.slice(2)
if (!documentFile) {
  console.error('usage: node scripts/validate-openapi.mjs OPENAPI.json [SAMPLES.json]')
  process.exit(2)
}
const document = JSON.parse(readFileSync(documentFile, 'utf8'))
const failures = []

async function openApiErrors(doc) {
  try {
    // It dereferences what it is given: a copy.
    await SwaggerParser.validate(structuredClone(doc))
    return null
  } catch (error) {
    return error.message
  }
}

const structural = await openApiErrors(document)
if (structural) failures.push(`OpenAPI 3.1: ${structural}`)
const broken = structuredClone(document)
const [firstPath] = Object.keys(broken.paths)
for (const operation of Object.values(broken.paths[firstPath])) {
  operation.parameters = [{ name: 'x', in: 'nowhere', schema: { type: 'string' } }]
}
if (!(await openApiErrors(broken))) {
  failures.push('a copy with a parameter in no valid place passed: the OpenAPI check checks nothing')
}

// Component schemas under ids of their own; references rewritten to them.
const componentId = (name) => `urn:kelto:schema:${name}`
const rewrite = (schema) =>
  JSON.parse(
    JSON.stringify(schema).replaceAll('"#/components/schemas/', '"urn:kelto:schema:'),
  )
const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, validateFormats: false, allErrors: true })
for (const [name, schema] of Object.entries(document.components?.schemas ?? {})) {
  ajv.addSchema(rewrite(schema), componentId(name))
}

function compile(where, schema) {
  try {
    return ajv.compile(rewrite(schema))
  } catch (error) {
    failures.push(`${where}: ${error.message}`)
    return null
  }
}

for (const name of Object.keys(document.components?.schemas ?? {})) {
  try {
    ajv.getSchema(componentId(name))
  } catch (error) {
    failures.push(`components.schemas.${name}: ${error.message}`)
  }
}
let schemas = 0
for (const [path, item] of Object.entries(document.paths)) {
  for (const [method, operation] of Object.entries(item)) {
    const at = `${method.toUpperCase()} ${path}`
    for (const parameter of operation.parameters ?? []) {
      compile(`${at} parameter ${parameter.name}`, parameter.schema)
      schemas++
    }
    for (const [media, content] of Object.entries(operation.requestBody?.content ?? {})) {
      compile(`${at} body ${media}`, content.schema)
      schemas++
    }
    for (const [status, response] of Object.entries(operation.responses ?? {})) {
      for (const [media, content] of Object.entries(response.content ?? {})) {
        compile(`${at} ${status} ${media}`, content.schema)
        schemas++
      }
    }
  }
}

function answerSchema(method, path) {
  return document.paths[path]?.[method.toLowerCase()]?.responses?.['200']?.content?.[
    'application/json'
  ]?.schema
}

let checkedSamples = 0
if (samplesFile) {
  const samples = JSON.parse(readFileSync(samplesFile, 'utf8'))
  for (const { method, path, body } of samples) {
    const schema = answerSchema(method, path)
    if (!schema) {
      failures.push(`${method} ${path}: no JSON 200 answer documented`)
      continue
    }
    const validate = compile(`${method} ${path} 200`, schema)
    if (!validate) continue
    if (!validate(body)) {
      failures.push(
        `${method} ${path}: the answer does not match its description: ` +
          `${ajv.errorsText(validate.errors)}\n  answer: ${JSON.stringify(body)}`,
      )
    }
    checkedSamples++
  }
  if (samples.length > 0) {
    const { method, path, body } = samples[0]
    const validate = compile('broken sample', answerSchema(method, path) ?? {})
    if (validate && validate({ ...body, code: 'not a number' })) {
      failures.push('a broken answer matched: the answer check checks nothing')
    }
  }
}

if (failures.length > 0) {
  console.error(failures.join('\n'))
  process.exit(1)
}
console.log(
  `valid OpenAPI ${document.openapi}: ${Object.keys(document.paths).length} paths, ` +
    `${schemas} schemas compiled, ${checkedSamples} answers matched`,
)
