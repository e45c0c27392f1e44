// The application's one upload queue, sending files with XMLHttpRequest so
// that progress can be shown.
import { reactive } from 'vue'
import { UploadQueue, type Transport, type ConflictChoice } from './lib/uploadQueue'
import { uploadUrl, authToken, getResource } from './api'
import { openDialog } from './dialogs'
import { i18n } from './i18n'
import { errorText } from './store'
import { ApiError } from './api'
import { baseName, joinPath, parentPath } from './lib/paths'
import { collectEntries, type Dropped } from './lib/dropped'

const xhrTransport: Transport = (task, onProgress) => {
  const xhr = new XMLHttpRequest()
  const done = new Promise<number>((resolve) => {
    xhr.upload.onprogress = (e) => onProgress(e.loaded)
    xhr.onload = () => resolve(xhr.status)
    xhr.onerror = () => resolve(0)
    xhr.onabort = () => resolve(0)
  })
  xhr.open('POST', uploadUrl(task.path, task.override))
  const token = authToken()
  if (token) xhr.setRequestHeader('X-Auth', token)
  xhr.send(task.file)
  return { done, abort: () => xhr.abort() }
}

const listeners = new Set<(path: string) => void>()

// Called with the folder of each finished upload, so views can refresh.
export function onUploaded(fn: (dir: string) => void): () => void {
  listeners.add(fn)
  return () => listeners.delete(fn)
}

export const queue = reactive(
  new UploadQueue(xhrTransport, {
    concurrency: 3,
    describeError: (s) => errorText(new ApiError(s)),
    onFinished: (task) => {
      const dir = task.path.slice(0, task.path.lastIndexOf('/')) || '/'
      for (const fn of listeners) fn(dir)
    },
    onConflict: async (task) => {
      const t = i18n.global.t
      const r = await openDialog({
        title: t('upload.title'),
        message: t('upload.conflict', { name: baseName(task.path) }),
        buttons: [
          { label: t('upload.skipAll'), value: 'skip-all' },
          { label: t('upload.skip'), value: 'skip' },
          { label: t('upload.replaceAll'), value: 'override-all' },
          { label: t('upload.replace'), value: 'override', kind: 'primary' },
        ],
      })
      return (r.button === 'cancel' ? 'skip' : r.button) as ConflictChoice
    },
  }),
) as UploadQueue

// The names that exist in each folder the files go to, read before anything
// is sent, so that the question "replace?" comes before the upload and not
// after its whole body has gone. A folder that does not exist yet holds
// nothing; one that cannot be read is left to the server's answer.
async function existingNames(dirs: string[]): Promise<Map<string, Set<string>>> {
  const out = new Map<string, Set<string>>()
  await Promise.all(dirs.map(async (d) => {
    try {
      const info = await getResource(d + '/')
      out.set(d, new Set((info.items ?? []).map((i) => i.name)))
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) out.set(d, new Set())
    }
  }))
  return out
}

// Leaving or reloading the page ends the uploads that run: the browser asks first.
window.addEventListener('beforeunload', (e) => {
  if (!queue.active) return
  e.preventDefault()
  e.returnValue = ''
})

export async function uploadFiles(dir: string, files: { file: File; relative: string }[]): Promise<void> {
  const planned = files.map(({ file, relative }) => ({ file, path: joinPath(dir, relative) }))
  const existing = await existingNames([...new Set(planned.map((p) => parentPath(p.path)))])
  queue.add(planned.map((p) => ({ ...p, exists: !!existing.get(parentPath(p.path))?.has(baseName(p.path)) })))
}

// Everything dropped: files and whole folders (walked through the entry API).
export async function filesFromDrop(dt: DataTransfer): Promise<Dropped> {
  const entries = [...dt.items]
    .map((i) => (i.kind === 'file' ? (i as DataTransferItem & { webkitGetAsEntry?: () => FileSystemEntry | null }).webkitGetAsEntry?.() : null))
    .filter((e): e is FileSystemEntry => !!e)
  if (!entries.length) return { files: [...dt.files].map((file) => ({ file, relative: file.name })), emptyDirs: [] }
  return collectEntries(entries)
}

export function filesFromInput(list: FileList): { file: File; relative: string }[] {
  return [...list].map((file) => ({ file, relative: file.webkitRelativePath || file.name }))
}
