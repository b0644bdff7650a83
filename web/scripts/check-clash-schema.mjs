// Checks Clash profiles written by the panel against the community JSON Schema
// of Clash Meta configurations (package meta-json-schema):
//
//   node scripts/check-clash-schema.mjs FILE.yaml...
//
// Each file must read as one YAML document without errors or warnings and
// validate. Before the files, a copy of the first one with its proxy's port
// broken must fail validation, so that a schema that lets everything through
// cannot pass the check. Exits 1 on any failure. Runs on node 18.
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { basename } from 'node:path'
import Ajv2019 from 'ajv/dist/2019.js'
import YAML from 'yaml'

const require = createRequire(import.meta.url)
const schemaPath = require.resolve('meta-json-schema/schemas/meta-json-schema.json')
const schema = JSON.parse(readFileSync(schemaPath, 'utf8'))

// The schema declares draft-07 but also uses dependentRequired (obfs needs
// obfs-password), which only the 2019-09 validator knows; that one reads
// draft-07 once it has its meta-schema. The schema's editor keywords
// (markdownDescription, errorMessage, deprecationMessage) are no part of JSON
// Schema: they are let through, not treated as errors.
const ajv = new Ajv2019({ strict: false, allErrors: true })
ajv.addMetaSchema(require('ajv/dist/refs/json-schema-draft-07.json'))
const validate = ajv.compile(schema)

function load(file) {
  const doc = YAML.parseDocument(readFileSync(file, 'utf8'), { uniqueKeys: true })
  const problems = [...doc.errors, ...doc.warnings].map((e) => e.message)
  return { value: problems.length === 0 ? doc.toJS() : undefined, problems }
}

// Every alternative of the proxy list reports its own errors; the distinct
// ones are enough to find the field.
function describe(errors) {
  const lines = new Set((errors ?? []).map((e) => `  ${e.instancePath || '/'} ${e.message}`))
  return [...lines].slice(0, 30).join('\n')
}

const files = process.argv.slice(2)
if (files.length === 0) {
  console.error('usage: node scripts/check-clash-schema.mjs FILE.yaml...')
  process.exit(2)
}

let passed = 0
let failed = 0

const first = load(files[0])
if (first.value?.proxies?.[0]) {
  const broken = structuredClone(first.value)
  broken.proxies[0].port = '443x'
  if (validate(broken)) {
    console.error(`FAIL the schema accepts a profile whose port is "443x" (${schemaPath})`)
    failed++
  } else {
    passed++
  }
}

for (const file of files) {
  const { value, problems } = load(file)
  if (problems.length > 0) {
    console.error(`FAIL ${basename(file)}: not one clean YAML document:\n  ${problems.join('\n  ')}`)
    failed++
  } else if (!validate(value)) {
    console.error(`FAIL ${basename(file)}:\n${describe(validate.errors)}`)
    failed++
  } else {
    console.log(`ok ${basename(file)}`)
    passed++
  }
}
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed === 0 ? 0 : 1)
