// Natural order: runs of digits compare by value ("file2" before "file10"),
// everything else case-insensitively by code unit; ties fall back to the raw
// text so the order is total.
export function naturalCompare(a: string, b: string): number {
  const x = a.toLowerCase()
  const y = b.toLowerCase()
  let i = 0
  let j = 0
  while (i < x.length && j < y.length) {
    const cx = x.charCodeAt(i)
    const cy = y.charCodeAt(j)
    if (isDigit(cx) && isDigit(cy)) {
      let ei = i
      while (ei < x.length && isDigit(x.charCodeAt(ei))) ei++
      let ej = j
      while (ej < y.length && isDigit(y.charCodeAt(ej))) ej++
      const rx = x.slice(i, ei).replace(/^0+(?=\d)/, '')
      const ry = y.slice(j, ej).replace(/^0+(?=\d)/, '')
      if (rx.length !== ry.length) return rx.length - ry.length
      if (rx !== ry) return rx < ry ? -1 : 1
      // equal value: fewer leading zeros first
      if (ei - i !== ej - j) return (ei - i) - (ej - j)
      i = ei
      j = ej
      continue
    }
    if (cx !== cy) return cx - cy
    i++
    j++
  }
  const rest = (x.length - i) - (y.length - j)
  if (rest !== 0) return rest
  return a < b ? -1 : a > b ? 1 : 0
}

function isDigit(c: number): boolean {
  return c >= 48 && c <= 57
}

export interface Sortable {
  name: string
  size: number
  modified: string
  isDir: boolean
}

export type SortBy = 'name' | 'size' | 'modified'

// Whether a stored sorting lists items from low to high. A sorting by name
// counts its direction the other way round, as the server's own listing
// order does: `asc` false (what every new user starts with) lists names from
// low to high. Size and time keep the plain meaning. Applied twice it gives
// back the stored flag.
export function ascending(by: string, asc: boolean): boolean {
  return by === 'size' || by === 'modified' ? asc : !asc
}

// Folders always come first; within each group the chosen key decides,
// with the name as a tie-breaker.
export function sortItems<T extends Sortable>(items: T[], by: string, asc: boolean): T[] {
  const key: SortBy = by === 'size' || by === 'modified' ? by : 'name'
  const times = new Map<T, number>()
  if (key === 'modified') for (const it of items) times.set(it, Date.parse(it.modified) || 0)
  const dir = asc ? 1 : -1
  return [...items].sort((a, b) => {
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1
    let c = 0
    if (key === 'size') c = a.size - b.size
    else if (key === 'modified') c = times.get(a)! - times.get(b)!
    if (c === 0) c = naturalCompare(a.name, b.name)
    return c * dir
  })
}
