// Prints the gzip size of the JavaScript and CSS the first page loads: the
// scripts and style sheets index.html names, plus every chunk those scripts
// import statically (transitively). Fails when the sum passes the budget.
import { readFileSync, existsSync } from 'node:fs'
import { gzipSync } from 'node:zlib'
import { join, dirname, posix } from 'node:path'
import { fileURLToPath } from 'node:url'

const BUDGET_KIB = 350
const PLACEHOLDER = '/__dynamic_base__/'

// Asset paths (relative to dist) named by the page shell's script and link tags.
export function shellAssets(html) {
  const out = []
  const tag = /<(script|link)\b[^>]*>/gi
  for (const [element] of html.matchAll(tag)) {
    const attr = /\b(?:src|href)="([^"]+)"/i.exec(element)
    if (!attr) continue
    const isScript = /^<script/i.test(element)
    const rel = /\brel="([^"]+)"/i.exec(element)?.[1] ?? ''
    if (!isScript && !['stylesheet', 'modulepreload'].includes(rel)) continue
    let path = attr[1]
    if (path.startsWith(PLACEHOLDER)) path = path.slice(PLACEHOLDER.length)
    else if (path.startsWith('/')) path = path.slice(1)
    if (/^[a-z]+:/i.test(path)) continue
    out.push(path)
  }
  return out
}

// Chunks a script imports statically: `import ... from "./x.js"`, `import "./x.js"`
// and the minified `import{a as b}from"./x.js"`; dynamic import("...") is left out.
export function staticImports(code) {
  const out = []
  const re = /(?:^|[;\s}])(?:import|export)\s*(?:[\w*{}\s,$]*?\s*from\s*)?["']([^"']+\.js)["']/g
  for (const m of code.matchAll(re)) out.push(m[1])
  return out
}

export function firstPageFiles(dist, read = (p) => readFileSync(join(dist, p))) {
  const html = read('index.html').toString()
  const seen = new Set()
  const queue = shellAssets(html)
  while (queue.length > 0) {
    const file = posix.normalize(queue.shift())
    if (seen.has(file)) continue
    seen.add(file)
    if (file.endsWith('.js')) {
      for (const spec of staticImports(read(file).toString())) {
        queue.push(posix.join(posix.dirname(file), spec))
      }
    }
  }
  return [...seen]
}

function main() {
  const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist')
  if (!existsSync(join(dist, 'index.html'))) {
    console.error('size: dist/index.html is missing; run vite build first')
    process.exit(1)
  }
  let total = 0
  for (const file of firstPageFiles(dist).sort()) {
    const bytes = gzipSync(readFileSync(join(dist, file)), { level: 9 }).length
    total += bytes
    console.log(`  ${(bytes / 1024).toFixed(1).padStart(8)} KiB  ${file}`)
  }
  const kib = total / 1024
  console.log(`first page: ${kib.toFixed(1)} KiB gzip of JavaScript and CSS (budget ${BUDGET_KIB} KiB)`)
  if (kib > BUDGET_KIB) {
    console.error('size: over budget')
    process.exit(1)
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main()
