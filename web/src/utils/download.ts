const MARKER = 'attachment; filename='

// File name of a download: the text after "attachment; filename=" in the
// Content-Disposition header, trimmed (quotes dropped), else `fallback`.
export function fileNameFromDisposition(header: string | null | undefined, fallback: string): string {
  if (!header) return fallback
  const at = header.indexOf(MARKER)
  if (at < 0) return fallback
  let name = header.slice(at + MARKER.length).trim()
  if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1).trim()
  // Never let a name steer the save dialog into another folder.
  name = name.replace(/[/\\]/g, '_')
  return name === '' ? fallback : name
}

export function saveBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = name
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 10_000)
}
