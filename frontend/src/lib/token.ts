export interface Perm {
  admin: boolean
  execute: boolean
  create: boolean
  rename: boolean
  modify: boolean
  delete: boolean
  share: boolean
  download: boolean
}

export interface UserInfo {
  id: number
  locale: string
  viewMode: string
  perm: Perm
  commands: string[]
  service_id: number
  service_name: string
  serve_path: string[]
  service_type: number
  lockPassword: boolean
}

export interface Claims {
  user: UserInfo
  exp: number
  iat: number
  iss?: string
}

function b64urlDecode(s: string): string {
  const b64 = s.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((s.length + 3) % 4)
  const bin = atob(b64)
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0))
  return new TextDecoder().decode(bytes)
}

// Reads the claims of a token (no signature check: the server does that).
export function decodeToken(token: string): Claims | null {
  const parts = token.split('.')
  if (parts.length !== 3) return null
  try {
    const claims = JSON.parse(b64urlDecode(parts[1]))
    if (typeof claims?.exp !== 'number' || typeof claims?.user !== 'object') return null
    return claims as Claims
  } catch {
    return null
  }
}

export function isExpired(claims: Claims, nowMs: number): boolean {
  return claims.exp * 1000 <= nowMs
}

// Milliseconds until the token should be renewed: five minutes before it
// expires, or at two thirds of a shorter life; never negative.
export function renewDelay(claims: Claims, nowMs: number): number {
  const expMs = claims.exp * 1000
  const life = (claims.exp - claims.iat) * 1000
  const margin = Math.min(5 * 60 * 1000, life / 3)
  return Math.max(0, expMs - margin - nowMs)
}
