import { describe, expect, it } from 'vitest'
import { hasThumbnail, previewKind, textStart } from './preview'

describe('previewKind', () => {
  it.each([
    ['Holiday.JPG', 'image'],
    ['clip.webm', 'video'],
    ['Paper.PDF', 'pdf'],
    ['notes.md', 'text'],
    ['index.html', 'text'],
    ['drawing.svg', null],
    ['archive.zip', null],
    ['pdf', null],
  ])('%s', (name, kind) => {
    expect(previewKind(name)).toBe(kind)
  })
})

describe('hasThumbnail', () => {
  it.each([['a.svg', true], ['a.tif', true], ['a.mp4', false], ['a.pdf', false]])('%s', (name, want) => {
    expect(hasThumbnail(name)).toBe(want)
  })
})

describe('textStart', () => {
  const enc = (s: string) => new TextEncoder().encode(s)
  it('drops a character cut at the end of a partial text', () => {
    const bytes = enc('ab中文')
    for (let cut = 3; cut < bytes.length; cut++) {
      expect(textStart(bytes.subarray(0, cut), false)).toBe(cut < 5 ? 'ab' : 'ab中')
    }
    expect(textStart(enc('ab😀').subarray(0, 5), false)).toBe('ab')
  })
  it('keeps a whole text as it is, with replacement signs for bad bytes', () => {
    expect(textStart(enc('ab中文'), false)).toBe('ab中文')
    expect(textStart(new Uint8Array([0x61, 0xe4]), true)).toBe('a\ufffd')
  })
})
