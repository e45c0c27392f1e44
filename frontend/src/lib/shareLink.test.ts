import { describe, expect, it } from 'vitest'
import { downloadsAllowed, reachedByRedirect } from './shareLink'

describe('downloadsAllowed', () => {
  it.each([
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36', 2],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Android-looking-suffix', 1],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) Firefox/120.0', 1],
    ['curl/8.5.0', 1],
    ['Dalvik/2.1.0 (Linux; U; ANDROID 9', 2],
  ])('%s', (ua, n) => {
    expect(downloadsAllowed(ua)).toBe(n)
  })
})

describe('reachedByRedirect', () => {
  it.each([[undefined, false], [{ redirectCount: 0 }, false], [{ redirectCount: 1 }, true]])('%j', (nav, want) => {
    expect(reachedByRedirect(nav)).toBe(want)
  })
})
