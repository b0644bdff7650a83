// Serves web/dist the way the panel does (the index page with its base
// injected, assets, favicon) and passes /api to a running panel, so the
// console can be tried against a panel built without it.
//   node scripts/serve-dist.mjs [port] [panel URL]   (defaults 5173, http://127.0.0.1:8080)
import { createServer, request } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize, sep } from 'node:path'
import { fileURLToPath } from 'node:url'

const port = Number(process.argv[2] ?? 5173)
const panel = new URL(process.argv[3] ?? 'http://127.0.0.1:8080')
const dist = join(fileURLToPath(new URL('..', import.meta.url)), 'dist')
const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.ico': 'image/x-icon',
  '.png': 'image/png', '.svg': 'image/svg+xml', '.gif': 'image/gif', '.woff2': 'font/woff2',
}

function indexPage(html) {
  const base = ''
  return html
    .replaceAll('/__dynamic_base__/', `${base}/`)
    .replace('</head>', `\n\t<script>\n\t\twindow.__dynamic_base__ = ${JSON.stringify(base)};\n\t</script></head>`)
}

createServer(async (req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
  if (path.startsWith('/api/')) {
    const upstream = request(
      { host: panel.hostname, port: panel.port, path: req.url, method: req.method, headers: { ...req.headers, host: panel.host } },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers)
        answer.pipe(res)
      },
    )
    upstream.on('error', () => {
      res.writeHead(502)
      res.end()
    })
    req.pipe(upstream)
    return
  }
  const file = path === '/' ? 'index.html' : normalize(path).replace(/^[/\\]+/, '')
  if (file.split(sep).includes('..')) {
    res.writeHead(404).end('404')
    return
  }
  try {
    let body = await readFile(join(dist, file))
    if (path === '/') body = Buffer.from(indexPage(body.toString()))
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' })
    res.end(body)
  } catch {
    res.writeHead(404).end('404')
  }
}).listen(port, '127.0.0.1', () => console.log(`console on http://127.0.0.1:${port}/ with the panel at ${panel.origin}`))
