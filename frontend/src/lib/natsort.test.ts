import { describe, expect, it } from 'vitest'
import { ascending, naturalCompare, sortItems } from './natsort'

describe('naturalCompare', () => {
  it.each([
    ['file2', 'file10', -1],
    ['file10', 'file2', 1],
    ['a', 'B', -1], // case-insensitive
    ['img9.png', 'img10.png', -1],
    ['a01', 'a1', 1], // equal value: fewer leading zeros first
    ['a1', 'a1b', -1],
    ['x99999999999999999999', 'x100000000000000000000', -1], // beyond 64 bits
    ['abc', 'abc', 0],
    ['', 'a', -1],
  ])('%s vs %s', (a, b, sign) => {
    expect(Math.sign(naturalCompare(a, b))).toBe(sign)
  })
})

describe('sortItems', () => {
  const t = (s: string) => new Date(s).toISOString()
  const items = [
    { name: '10.txt', size: 5, modified: t('2024-01-03'), isDir: false },
    { name: 'b', size: 4096, modified: t('2024-01-01'), isDir: true },
    { name: '9.txt', size: 50, modified: t('2024-01-02'), isDir: false },
    { name: 'a', size: 4096, modified: t('2024-01-04'), isDir: true },
    { name: '2.txt', size: 500, modified: t('2024-01-01'), isDir: false },
  ]
  const names = (x: { name: string }[]) => x.map((i) => i.name)
  it('lists folders first, each group in natural order', () => {
    expect(names(sortItems(items, 'name', true))).toEqual(['a', 'b', '2.txt', '9.txt', '10.txt'])
    expect(names(sortItems(items, 'name', false))).toEqual(['b', 'a', '10.txt', '9.txt', '2.txt'])
  })
  it('sorts by size and by time, folders still first', () => {
    expect(names(sortItems(items, 'size', true))).toEqual(['a', 'b', '10.txt', '9.txt', '2.txt'])
    expect(names(sortItems(items, 'modified', true))).toEqual(['b', 'a', '2.txt', '9.txt', '10.txt'])
  })
  it('treats an unknown or empty key as name and leaves the input alone', () => {
    const copy = [...items]
    expect(names(sortItems(items, '', true))).toEqual(['a', 'b', '2.txt', '9.txt', '10.txt'])
    expect(items).toEqual(copy)
  })
})

describe('ascending', () => {
  it.each([
    ['name', false, true], // the default of new users lists names from low to high
    ['name', true, false],
    ['', false, true],
    ['size', true, true],
    ['modified', false, false],
  ])('%s with asc %s lists from low to high: %s', (by, asc, want) => {
    expect(ascending(by as string, asc as boolean)).toBe(want)
  })
})
