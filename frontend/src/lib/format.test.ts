import { describe, expect, it } from 'vitest'
import { formatSize, formatDuration } from './format'

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [10 * 1024 * 1024, '10 MB'],
    [150 * 1024 * 1024, '150 MB'],
    [1024 ** 5 * 3, '3 PB'],
    [-1, '—'],
    [NaN, '—'],
  ])('%d bytes', (n, text) => expect(formatSize(n)).toBe(text))
})

describe('formatDuration', () => {
  it.each([
    [0, '0:00'],
    [65, '1:05'],
    [3600 + 5 * 60 + 9, '1:05:09'],
    [Infinity, '—'],
    [-3, '—'],
  ])('%d s', (s, text) => expect(formatDuration(s)).toBe(text))
})
