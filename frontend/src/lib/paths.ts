// Paths inside the user's scope are slash paths beginning with "/".

export function joinPath(...parts: string[]): string {
  const out: string[] = []
  for (const part of parts) {
    for (const seg of part.split('/')) {
      if (seg === '' || seg === '.') continue
      if (seg === '..') out.pop()
      else out.push(seg)
    }
  }
  return '/' + out.join('/')
}

export function parentPath(path: string): string {
  const p = joinPath(path)
  const i = p.lastIndexOf('/')
  return i <= 0 ? '/' : p.slice(0, i)
}

export function baseName(path: string): string {
  const p = joinPath(path)
  return p.slice(p.lastIndexOf('/') + 1)
}

// Each segment percent-encoded, slashes kept: safe in a URL path.
export function encodePath(path: string): string {
  return path.split('/').map(encodeURIComponent).join('/')
}

export interface Crumb {
  name: string
  path: string
}

export function breadcrumbs(path: string): Crumb[] {
  const segs = joinPath(path).split('/').filter(Boolean)
  return segs.map((name, i) => ({ name, path: '/' + segs.slice(0, i + 1).join('/') }))
}

// Whether `inner` is `outer` or lies below it.
export function isInside(inner: string, outer: string): boolean {
  const a = joinPath(inner)
  const b = joinPath(outer)
  return a === b || b === '/' || a.startsWith(b + '/')
}

// A name the user typed for a new file, folder or rename target.
export function validName(name: string): boolean {
  const n = name.trim()
  return n !== '' && n !== '.' && n !== '..' && !n.includes('/') && !n.includes('\\')
}

// The encoded query value for the archive selection. The server decodes the
// value, splits it at ",", then decodes each name again: names are encoded
// once, joined, and the whole encoded again, so commas, plus signs and
// percent signs inside names survive.
export function archiveFilesParam(names: string[]): string {
  return encodeURIComponent(names.map((n) => encodeURIComponent(n)).join(','))
}

// The destination of a rename/move/copy: the server decodes the query value
// twice, so it is encoded twice.
export function destinationParam(path: string): string {
  return encodeURIComponent(encodeURIComponent(path))
}
