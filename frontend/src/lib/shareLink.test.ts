import { describe, expect, it } from 'vitest'
import { downloadsAllowed, linkState, reachedByRedirect } from './shareLink'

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

describe('linkState', () => {
  const now = 1_700_000_000
  it.each([
    [{ expire: 0, download_count: 0 }, { state: 'active', left: 1, leftAndroid: 2 }],
    [{ expire: now + 1, download_count: 0 }, { state: 'active', left: 1, leftAndroid: 2 }],
    [{ expire: 0, download_count: 1 }, { state: 'usedUp', left: 0, leftAndroid: 1 }],
    [{ expire: 0, download_count: 2 }, { state: 'usedUp', left: 0, leftAndroid: 0 }],
    // Expiry is "not later than now", as the server judges it.
    [{ expire: now, download_count: 0 }, { state: 'expired', left: 1, leftAndroid: 2 }],
    [{ expire: now - 60, download_count: 1 }, { state: 'expired', left: 0, leftAndroid: 1 }],
  ])('%j', (link, want) => {
    expect(linkState(link, now)).toEqual(want)
  })
})
