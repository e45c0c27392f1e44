import { describe, expect, it } from 'vitest'
import { joinPath, parentPath, baseName, breadcrumbs, encodePath, isInside, validName, archiveFilesParam, destinationParam } from './paths'

describe('path helpers', () => {
  it('joins and cleans, never climbing above the root', () => {
    expect(joinPath('/docs/', 'a.txt')).toBe('/docs/a.txt')
    expect(joinPath('', '')).toBe('/')
    expect(joinPath('/a//b/./c/')).toBe('/a/b/c')
    expect(joinPath('/a', '../../..', 'etc')).toBe('/etc')
  })
  it('finds parents, names and crumbs', () => {
    expect(parentPath('/a/b/c')).toBe('/a/b')
    expect(parentPath('/a')).toBe('/')
    expect(parentPath('/')).toBe('/')
    expect(baseName('/a/b.txt')).toBe('b.txt')
    expect(breadcrumbs('/a/b/')).toEqual([{ name: 'a', path: '/a' }, { name: 'b', path: '/a/b' }])
  })
  it('encodes each segment but keeps the slashes', () => {
    expect(encodePath('/My Docs/a#1?.txt')).toBe('/My%20Docs/a%231%3F.txt')
    expect(encodePath('/报告/100%.txt')).toBe('/%E6%8A%A5%E5%91%8A/100%25.txt')
  })
  it('tells whether a path lies inside another, by whole segments', () => {
    expect(isInside('/a/b', '/a')).toBe(true)
    expect(isInside('/a', '/a')).toBe(true)
    expect(isInside('/ab', '/a')).toBe(false)
    expect(isInside('/x', '/')).toBe(true)
  })
  it('accepts only plain names', () => {
    for (const bad of ['', '  ', '.', '..', 'a/b', 'a\\b']) expect(validName(bad)).toBe(false)
    expect(validName(' report.txt ')).toBe(true)
  })
})

// The server decodes query values before it splits or uses them a second
// time: what it ends up with after both decodings must be the names sent.
describe('query values that the server decodes twice', () => {
  const serverDecode = (v: string) => decodeURIComponent(v.replace(/\+/g, ' '))
  it('keeps commas, plus signs and percent signs in archive selections', () => {
    const names = ['a,b.txt', 'c+d.txt', '100%.txt', 'e f.txt']
    const value = serverDecode(archiveFilesParam(names))
    const back = value.split(',').map((e) => decodeURIComponent(e.replace(/\+/g, '%2B')))
    expect(back).toEqual(names)
  })
  it('keeps a plus sign in a rename destination', () => {
    const dest = '/a+b/c d.txt'
    expect(serverDecode(serverDecode(destinationParam(dest)))).toBe(dest)
  })
})
