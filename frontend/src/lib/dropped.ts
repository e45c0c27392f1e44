// Walks the entries of a drop (the browser's file system entry API): every
// file with its path relative to the drop, and the folders that hold nothing,
// which an upload of files alone would lose.

export interface Dropped {
  files: { file: File; relative: string }[]
  emptyDirs: string[] // relative like the files, without a trailing slash
}

export async function collectEntries(entries: FileSystemEntry[]): Promise<Dropped> {
  const out: Dropped = { files: [], emptyDirs: [] }
  async function walk(entry: FileSystemEntry, prefix: string): Promise<void> {
    if (entry.isFile) {
      const file = await new Promise<File>((res, rej) => (entry as FileSystemFileEntry).file(res, rej))
      out.files.push({ file, relative: prefix + entry.name })
    } else if (entry.isDirectory) {
      // readEntries hands out a folder in batches until it returns none.
      const reader = (entry as FileSystemDirectoryEntry).createReader()
      let empty = true
      for (;;) {
        const batch = await new Promise<FileSystemEntry[]>((res, rej) => reader.readEntries(res, rej))
        if (!batch.length) break
        empty = false
        for (const child of batch) await walk(child, prefix + entry.name + '/')
      }
      if (empty) out.emptyDirs.push(prefix + entry.name)
    }
  }
  for (const e of entries) await walk(e, '')
  return out
}

// The same for a folder picked through the File System Access API: its
// handles list every entry, empty folders included (a folder input lists
// only files). Paths begin with the picked folder's name.
export interface PickedFile {
  kind: 'file'
  name: string
  getFile(): Promise<File>
}
export interface PickedDir {
  kind: 'directory'
  name: string
  values(): AsyncIterable<PickedFile | PickedDir>
}

export async function collectHandles(root: PickedDir): Promise<Dropped> {
  const out: Dropped = { files: [], emptyDirs: [] }
  async function walk(dir: PickedDir, path: string): Promise<void> {
    let empty = true
    for await (const child of dir.values()) {
      empty = false
      if (child.kind === 'file') out.files.push({ file: await child.getFile(), relative: path + '/' + child.name })
      else await walk(child, path + '/' + child.name)
    }
    if (empty) out.emptyDirs.push(path)
  }
  await walk(root, root.name)
  return out
}
