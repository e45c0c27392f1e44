import { describe, expect, it } from 'vitest'
import { UploadQueue, type UploadTask, type ConflictChoice } from './uploadQueue'

// A transport whose transfers the test finishes by hand.
function fakeTransport() {
  const open: { task: UploadTask; finish: (status: number) => void; progress: (n: number) => void; aborted: boolean }[] = []
  const transport = (task: UploadTask, onProgress: (n: number) => void) => {
    let finish!: (s: number) => void
    const done = new Promise<number>((r) => (finish = r))
    const entry = { task: { ...task }, finish, progress: onProgress, aborted: false }
    open.push(entry)
    return { done, abort: () => { entry.aborted = true; finish(0) } }
  }
  return { open, transport }
}
const blob = (n: number) => new Blob([new Uint8Array(n)])
const tick = () => new Promise((r) => setTimeout(r, 0))

describe('UploadQueue', () => {
  it('runs at most `concurrency` transfers and starts the next as one ends', async () => {
    const { open, transport } = fakeTransport()
    const q = new UploadQueue(transport, { concurrency: 2 })
    q.add(Array.from({ length: 5 }, (_, i) => ({ file: blob(10), path: `/f${i}` })))
    expect(open.length).toBe(2)
    expect(q.runningCount).toBe(2)
    open[0].finish(200)
    await tick()
    expect(open.length).toBe(3)
    expect(open[2].task.path).toBe('/f2')
    for (const o of open.slice(1)) o.finish(200)
    await tick()
    open[3].finish(200)
    open[4].finish(200)
    await tick()
    expect(q.tasks.every((t) => t.status === 'done')).toBe(true)
    expect(q.active).toBe(false)
  })

  it('adds up progress over all tasks and reports speed and time left', async () => {
    let now = 0
    const { open, transport } = fakeTransport()
    const q = new UploadQueue(transport, { concurrency: 2, now: () => now })
    q.add([{ file: blob(100), path: '/a' }, { file: blob(300), path: '/b' }])
    open[0].progress(50)
    open[1].progress(150)
    now = 2000
    const t = q.totals
    expect(t.loaded).toBe(200)
    expect(t.size).toBe(400)
    expect(t.speed).toBe(100)
    expect(t.eta).toBe(2)
  })

  it('cancels a waiting task without sending it and aborts a running one', async () => {
    const { open, transport } = fakeTransport()
    const q = new UploadQueue(transport, { concurrency: 1 })
    const [a, b] = q.add([{ file: blob(10), path: '/a' }, { file: blob(10), path: '/b' }])
    q.cancel(b.id)
    q.cancel(a.id)
    await tick()
    expect(open.length).toBe(1)
    expect(open[0].aborted).toBe(true)
    expect(q.tasks.map((t) => t.status)).toEqual(['cancelled', 'cancelled'])
    expect(q.totals.size).toBe(0)
  })

  it('asks about an existing name, resends with override, and remembers "all" answers', async () => {
    const { open, transport } = fakeTransport()
    const asked: string[] = []
    const answers: ConflictChoice[] = ['override', 'skip-all']
    const q = new UploadQueue(transport, {
      concurrency: 3,
      onConflict: async (t) => { asked.push(t.path); return answers.shift()! },
    })
    q.add([{ file: blob(1), path: '/a' }, { file: blob(1), path: '/b' }, { file: blob(1), path: '/c' }])
    open.forEach((o) => o.finish(409))
    for (let i = 0; i < 5; i++) await tick()
    expect(asked).toEqual(['/a', '/b']) // /c follows the "skip all" answer
    expect(open.length).toBe(4)
    expect(open[3].task).toMatchObject({ path: '/a', override: true })
    open[3].finish(200)
    await tick()
    expect(q.tasks.map((t) => t.status)).toEqual(['done', 'skipped', 'skipped'])
  })

  it('asks about names known to exist before sending anything, and sends only what the answers allow', async () => {
    const { open, transport } = fakeTransport()
    const asked: string[] = []
    let answer!: (c: ConflictChoice) => void
    const q = new UploadQueue(transport, {
      concurrency: 2,
      onConflict: (t) => { asked.push(t.path); return new Promise((r) => (answer = r)) },
    })
    q.add([{ file: blob(5), path: '/old', exists: true }, { file: blob(5), path: '/new' }, { file: blob(5), path: '/old2', exists: true }])
    await tick()
    // The new name is sent while the question is open; the others wait.
    expect(open.map((o) => o.task.path)).toEqual(['/new'])
    expect(asked).toEqual(['/old'])
    expect(q.tasks.map((t) => t.status)).toEqual(['asking', 'uploading', 'asking'])
    expect(q.active).toBe(true)
    answer('override')
    await tick()
    await tick()
    expect(open.map((o) => [o.task.path, o.task.override])).toEqual([['/new', false], ['/old', true]])
    // Cancelled while asking: never asked, never sent.
    expect(asked).toEqual(['/old', '/old2'])
    q.cancel(q.tasks[2].id)
    answer('override')
    for (let i = 0; i < 3; i++) await tick()
    expect(open.length).toBe(2)
    expect(q.tasks[2].status).toBe('cancelled')
  })

  it('turns a failure into a readable error and keeps going', async () => {
    const { open, transport } = fakeTransport()
    const q = new UploadQueue(transport, { concurrency: 1, describeError: (s) => `failed ${s}` })
    q.add([{ file: blob(1), path: '/a' }, { file: blob(1), path: '/b' }])
    open[0].finish(403)
    await tick()
    expect(q.tasks[0]).toMatchObject({ status: 'error', error: 'failed 403' })
    expect(open.length).toBe(2)
  })
})
