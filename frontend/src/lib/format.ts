const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']

// 1536 -> "1.5 KB"; bytes are shown whole, larger units with one decimal
// below 100 and none above.
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '—'
  let v = bytes
  let u = 0
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024
    u++
  }
  if (u === 0) return `${v} B`
  const text = v < 100 ? (Math.round(v * 10) / 10).toFixed(1) : String(Math.round(v))
  return `${text.replace(/\.0$/, '')} ${UNITS[u]}`
}

// Seconds left as "1:05:09" or "3:07"; unknown as "—".
export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '—'
  const s = Math.round(seconds)
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const sec = String(s % 60).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`
}

export function formatDate(iso: string, locale: string): string {
  const d = new Date(iso)
  if (Number.isNaN(d.getTime())) return ''
  return d.toLocaleString(locale === 'zh-cn' ? 'zh-CN' : 'en-GB', {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
  })
}
