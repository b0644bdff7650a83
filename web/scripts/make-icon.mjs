// Draws the console's icon (a bolt on a rounded blue square) into
// public/favicon.ico at 16, 32 and 48 pixels. Run again after changing it.
import { writeFileSync } from 'node:fs'

const BOLT = [[13, 2], [3, 14], [12, 14], [11, 22], [21, 10], [12, 10], [13, 2]]

function inside(x, y, poly) {
  let hit = false
  for (let i = 0, j = poly.length - 1; i < poly.length; j = i++) {
    const [xi, yi] = poly[i]
    const [xj, yj] = poly[j]
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) hit = !hit
  }
  return hit
}

function pixel(u, v) {
  // u, v in 0..24; 4x4 supersampling gives smooth edges.
  const r = 5
  const dx = Math.max(r - u, 0, u - (24 - r))
  const dy = Math.max(r - v, 0, v - (24 - r))
  if (dx * dx + dy * dy > r * r) return [0, 0, 0, 0]
  if (inside(u, v, BOLT)) return [255, 255, 255, 255]
  const t = v / 24
  return [Math.round(47 + 20 * t), Math.round(111 - 30 * t), Math.round(237 - 40 * t), 255]
}

function image(size) {
  const bytes = Buffer.alloc(40 + size * size * 4 + Math.ceil(size / 32) * 4 * size)
  bytes.writeUInt32LE(40, 0)
  bytes.writeInt32LE(size, 4)
  bytes.writeInt32LE(size * 2, 8)
  bytes.writeUInt16LE(1, 12)
  bytes.writeUInt16LE(32, 14)
  let off = 40
  for (let row = size - 1; row >= 0; row--) {
    for (let col = 0; col < size; col++) {
      const acc = [0, 0, 0, 0]
      for (let sy = 0; sy < 4; sy++) {
        for (let sx = 0; sx < 4; sx++) {
          const p = pixel(((col + (sx + 0.5) / 4) * 24) / size, ((row + (sy + 0.5) / 4) * 24) / size)
          for (let k = 0; k < 3; k++) acc[k] += p[k] * p[3]
          acc[3] += p[3]
        }
      }
      const a = acc[3] / 16
      const c = acc[3] ? acc.slice(0, 3).map((x) => Math.round(x / acc[3])) : [0, 0, 0]
      bytes[off++] = c[2]
      bytes[off++] = c[1]
      bytes[off++] = c[0]
      bytes[off++] = Math.round(a)
    }
  }
  return bytes
}

const sizes = [16, 32, 48]
const images = sizes.map(image)
const header = Buffer.alloc(6 + 16 * sizes.length)
header.writeUInt16LE(0, 0)
header.writeUInt16LE(1, 2)
header.writeUInt16LE(sizes.length, 4)
let offset = header.length
sizes.forEach((size, i) => {
  const e = 6 + 16 * i
  header[e] = size
  header[e + 1] = size
  header.writeUInt16LE(1, e + 4)
  header.writeUInt16LE(32, e + 6)
  header.writeUInt32LE(images[i].length, e + 8)
  header.writeUInt32LE(offset, e + 12)
  offset += images[i].length
})
writeFileSync(new URL('../public/favicon.ico', import.meta.url), Buffer.concat([header, ...images]))
