// A user's scope as the server resolves it: a path that begins with "/" is a
// folder of the whole machine; anything else is relative to the serve path
// (the folder this file manager serves).
import { joinPath } from './paths'

export interface ResolvedScope {
  absolute: string // the folder on the machine
  machineRoot: boolean // written as a machine path (begins with "/")
  inServe: string | null // the same folder as a path inside the serve path, if it is inside
}

export function resolveScope(scope: string, servePath: string): ResolvedScope {
  const s = scope.trim()
  const serve = joinPath(servePath)
  const machineRoot = s.startsWith('/')
  const absolute = machineRoot ? joinPath(s) : joinPath(serve, s)
  let inServe: string | null = null
  if (absolute === serve) inServe = '/'
  else if (serve === '/' || absolute.startsWith(serve + '/')) inServe = serve === '/' ? absolute : absolute.slice(serve.length)
  return { absolute, machineRoot, inServe }
}

// The serve path as the server lists it (its elements without the leading
// slash) back as a path.
export function servePathText(elements: string[]): string {
  return joinPath(...elements)
}
