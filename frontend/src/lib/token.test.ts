import { describe, expect, it } from 'vitest'
import { decodeToken, isExpired, renewDelay } from './token'

function token(claims: object): string {
  const b64 = (o: object) => {
    const bytes = new TextEncoder().encode(JSON.stringify(o))
    return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
  }
  return `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64(claims)}.sig`
}

describe('token claims', () => {
  const user = { id: 1, locale: 'zh-cn', viewMode: 'list', perm: {}, commands: [], service_name: '文件' }
  it('reads the claims, also with non-ASCII text', () => {
    const c = decodeToken(token({ user, exp: 7300, iat: 100, iss: 'Quorrel' }))
    expect(c?.user.service_name).toBe('文件')
    expect(c?.exp).toBe(7300)
  })
  it.each(['', 'a.b', 'a.!!!.c', token({ user }), token({ exp: 5 })])('refuses %s', (t) => {
    expect(decodeToken(t)).toBeNull()
  })
  it('is expired from the second of "exp" on', () => {
    const c = decodeToken(token({ user, exp: 1000, iat: 0 }))!
    expect(isExpired(c, 999_999)).toBe(false)
    expect(isExpired(c, 1_000_000)).toBe(true)
  })
  it('renews five minutes before a two-hour token ends, never later, never negative', () => {
    const c = decodeToken(token({ user, exp: 7200, iat: 0 }))!
    expect(renewDelay(c, 0)).toBe((7200 - 300) * 1000)
    expect(renewDelay(c, 7000 * 1000)).toBe(0)
    const short = decodeToken(token({ user, exp: 60, iat: 0 }))!
    expect(renewDelay(short, 0)).toBe(40_000)
  })
})
