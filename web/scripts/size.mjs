// Prints the gzip size of the JavaScript and CSS the first page loads: the
// scripts and style sheets index.html names, plus every chunk those scripts
// import statically (transitively); and the same with the lazy chunks of the
// sign-in page and of the dashboard, the two pages a visit starts on. Fails
// when the largest of these passes the budget.
import { readFileSync, readdirSync, existsSync } from 'node:fs'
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

// Chunk name without its content hash: "Layout-C7M_xkRy.js" -> "Layout".
export function chunkName(file) {
  const m = /^(?:.*\/)?(.*)-[\w-]{8}\.(?:js|css)$/.exec(file)
  return m ? m[1] : null
}

// Files loaded for `start` (paths relative to dist) and everything they
// import statically, with the style sheets of the same chunks.
export function closure(start, read, assets = []) {
  const seen = new Set()
  const queue = [...start]
  while (queue.length > 0) {
    const file = posix.normalize(queue.shift())
    if (seen.has(file)) continue
    seen.add(file)
    if (file.endsWith('.js')) {
      for (const specifier of staticImports(read(file).toString())) {
        queue.push(posix.join(posix.dirname(file), specifier))
      }
      const name = chunkName(file)
      for (const css of assets) {
        if (css.endsWith('.css') && name !== null && chunkName(css) === name) queue.push(css)
      }
    }
  }
  return [...seen]
}

export function firstPageFiles(dist, read = (p) => readFileSync(join(dist, p))) {
  return closure(shellAssets(read('index.html').toString()), read)
}

// What a route adds to the shell: its lazily loaded chunks by name.
export function routeFiles(dist, names, assets, read = (p) => readFileSync(join(dist, p))) {
  const shell = shellAssets(read('index.html').toString())
  const lazy = assets.filter((f) => f.endsWith('.js') && names.includes(chunkName(f)))
  return closure([...shell, ...lazy], read, assets)
}

function main() {
  const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist')
  if (!existsSync(join(dist, 'index.html'))) {
    console.error('size: dist/index.html is missing; run vite build first')
    process.exit(1)
  }
  const assets = readdirSync(join(dist, 'assets')).map((f) => `assets/${f}`)
  const gz = new Map()
  const size = (file) => {
    if (!gz.has(file)) gz.set(file, gzipSync(readFileSync(join(dist, file)), { level: 9 }).length)
    return gz.get(file)
  }
  const shell = firstPageFiles(dist)
  for (const file of shell.sort()) console.log(`  ${(size(file) / 1024).toFixed(1).padStart(8)} KiB  ${file}`)
  const views = [
    ['page shell (index.html and its static imports)', shell],
    ['sign-in page', routeFiles(dist, ['Login'], assets)],
    ['dashboard after sign-in', routeFiles(dist, ['Layout', 'Dashboard', 'LineChart'], assets)],
  ]
  let worst = 0
  for (const [label, files] of views) {
    const kib = files.reduce((sum, f) => sum + size(f), 0) / 1024
    worst = Math.max(worst, kib)
    console.log(`${label}: ${kib.toFixed(1)} KiB gzip of JavaScript and CSS`)
  }
  console.log(`first page: ${worst.toFixed(1)} KiB gzip at most (budget ${BUDGET_KIB} KiB)`)
  if (worst > BUDGET_KIB) {
    console.error('size: over budget')
    process.exit(1)
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main()
