import { describe, expect, it } from 'vitest'
import { firstPageFiles, shellAssets, staticImports } from './size.mjs'

describe('first page size', () => {
  const files = {
    'index.html':
      '<head><link rel="icon" href="/__dynamic_base__/favicon.ico"><script type="module" crossorigin src="/__dynamic_base__/assets/index-a.js"></script>' +
      '<link rel="modulepreload" crossorigin href="/__dynamic_base__/assets/vendor-b.js"><link rel="stylesheet" href="/__dynamic_base__/assets/index-c.css"></head>',
    'assets/index-a.js': 'import{a as b}from"./vendor-b.js";import"./shared-d.js";const p=()=>import("./Page-e.js");',
    'assets/vendor-b.js': 'export const a=1;',
    'assets/shared-d.js': 'import{x}from"./vendor-b.js";export{x}',
    'assets/Page-e.js': 'import{a}from"./chart-f.js"',
    'assets/chart-f.js': '',
  }
  const read = (p) => {
    if (!(p in files)) throw new Error(`missing ${p}`)
    return files[p]
  }

  it('reads scripts, preloads and style sheets from the shell, not the icon', () => {
    expect(shellAssets(files['index.html'])).toEqual(['assets/index-a.js', 'assets/vendor-b.js', 'assets/index-c.css'])
  })

  it('follows static imports but not dynamic ones', () => {
    expect(staticImports(files['assets/index-a.js'])).toEqual(['./vendor-b.js', './shared-d.js'])
    expect(firstPageFiles('dist', read).sort()).toEqual(['assets/index-a.js', 'assets/index-c.css', 'assets/shared-d.js', 'assets/vendor-b.js'])
  })
})

describe('route size', () => {
  const files = {
    'index.html': '<script type="module" src="/__dynamic_base__/assets/index-AAAAAAAA.js"></script>',
    'assets/index-AAAAAAAA.js': 'import{v}from"./vendor-BBBBBBBB.js";()=>import("./Login-CCCCCCC-.js")',
    'assets/vendor-BBBBBBBB.js': '',
    'assets/Login-CCCCCCC-.js': 'import{f}from"./forms-DDDDDDDD.js"',
    'assets/Login-EEEEEEEE.css': '',
    'assets/forms-DDDDDDDD.js': '',
    'assets/Peers-FFFFFFFF.js': '',
  }
  const read = (p) => files[p]
  const assets = Object.keys(files).filter((f) => f.startsWith('assets/'))

  it('adds a route chunk, its imports and its style sheet to the shell', async () => {
    const { routeFiles, chunkName } = await import('./size.mjs')
    expect(chunkName('assets/Login-CCCCCCC-.js')).toBe('Login')
    expect(chunkName('assets/_plugin-vue_export-helper-DlAUqK2U.js')).toBe('_plugin-vue_export-helper')
    expect(routeFiles('dist', ['Login'], assets, read).sort()).toEqual([
      'assets/Login-CCCCCCC-.js',
      'assets/Login-EEEEEEEE.css',
      'assets/forms-DDDDDDDD.js',
      'assets/index-AAAAAAAA.js',
      'assets/vendor-BBBBBBBB.js',
    ])
  })
})
