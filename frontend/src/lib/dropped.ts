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
