import { describe, expect, it } from 'vitest'
import { collectEntries, collectHandles, type PickedDir, type PickedFile } from './dropped'

// Minimal stand-ins for the browser's entries; folders hand out their
// children in batches of two, as readEntries may.
function file(name: string): FileSystemEntry {
  return { name, isFile: true, isDirectory: false, file: (ok: (f: File) => void) => ok(new File(['x'], name)) } as unknown as FileSystemEntry
}
function dir(name: string, children: FileSystemEntry[]): FileSystemEntry {
  return {
    name, isFile: false, isDirectory: true,
    createReader: () => {
      let at = 0
      return { readEntries: (ok: (b: FileSystemEntry[]) => void) => { ok(children.slice(at, at + 2)); at += 2 } }
    },
  } as unknown as FileSystemEntry
}

describe('collectEntries', () => {
  it('keeps relative paths across batches and reports only empty folders', async () => {
    const dropped = await collectEntries([
      dir('photos', [file('a.jpg'), dir('empty', []), file('b.jpg'), dir('trip', [file('c.jpg')]), dir('also-empty', [])]),
      file('top.txt'),
      dir('nothing', []),
    ])
    expect(dropped.files.map((f) => f.relative)).toEqual(['photos/a.jpg', 'photos/b.jpg', 'photos/trip/c.jpg', 'top.txt'])
    expect(dropped.emptyDirs).toEqual(['photos/empty', 'photos/also-empty', 'nothing'])
  })
})

describe('collectHandles', () => {
  const pf = (name: string): PickedFile => ({ kind: 'file', name, getFile: async () => new File([name], name) })
  const pd = (name: string, children: (PickedFile | PickedDir)[]): PickedDir => ({
    kind: 'directory', name,
    async *values() { yield* children },
  })

  it('lists files below the picked folder and every empty folder, nested or not', async () => {
    const got = await collectHandles(pd('photos', [pf('a.jpg'), pd('empty', []), pd('y', [pd('deeper', []), pf('b.jpg')])]))
    expect(got.files.map((f) => f.relative)).toEqual(['photos/a.jpg', 'photos/y/b.jpg'])
    expect(got.emptyDirs).toEqual(['photos/empty', 'photos/y/deeper'])
  })

  it('an empty picked folder is itself the one empty folder', async () => {
    expect(await collectHandles(pd('nothing', []))).toEqual({ files: [], emptyDirs: ['nothing'] })
  })
})
