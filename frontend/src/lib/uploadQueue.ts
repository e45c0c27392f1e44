// A queue of uploads with a bounded number running at once, per-task and
// overall progress, cancellation and a conflict prompt for names that exist.
// A name known to exist is asked about before anything is sent; one that the
// server refuses as existing (it appeared meanwhile) is asked about after.

export type UploadStatus = 'queued' | 'asking' | 'uploading' | 'done' | 'error' | 'cancelled' | 'skipped'

export interface UploadTask {
  id: number
  file: Blob
  path: string // destination inside the scope
  size: number
  loaded: number
  status: UploadStatus
  override: boolean
  exists: boolean // known to exist at the destination: ask before sending
  error: string
}

export interface Transfer {
  done: Promise<number> // the HTTP status (0 for a network failure)
  abort(): void
}

export type Transport = (task: UploadTask, onProgress: (loaded: number) => void) => Transfer
export type ConflictChoice = 'override' | 'skip' | 'override-all' | 'skip-all'
export type ConflictResolver = (task: UploadTask) => Promise<ConflictChoice>

export interface QueueOptions {
  concurrency?: number
  onConflict?: ConflictResolver
  onFinished?: (task: UploadTask) => void
  describeError?: (status: number) => string
  now?: () => number
}

export class UploadQueue {
  tasks: UploadTask[] = []
  private running = new Map<number, Transfer>()
  private nextId = 1
  private conflictRule: 'override' | 'skip' | null = null
  private conflictChain: Promise<unknown> = Promise.resolve()
  private startedAt = 0
  private bytesDoneBefore = 0
  private opts: Required<Omit<QueueOptions, 'onConflict' | 'onFinished'>> & QueueOptions

  constructor(private transport: Transport, opts: QueueOptions = {}) {
    this.opts = {
      concurrency: opts.concurrency ?? 3,
      describeError: opts.describeError ?? ((s) => `HTTP ${s}`),
      now: opts.now ?? (() => Date.now()),
      ...opts,
    }
  }

  add(files: { file: Blob; path: string; exists?: boolean }[]): UploadTask[] {
    if (!this.active) {
      this.startedAt = this.opts.now()
      this.bytesDoneBefore = this.tasks
        .filter((t) => t.status !== 'queued' && t.status !== 'uploading')
        .reduce((n, t) => n + t.size, 0)
      this.conflictRule = null
    }
    const added = files.map(({ file, path, exists }) => ({
      id: this.nextId++, file, path, size: file.size, loaded: 0,
      status: 'queued' as UploadStatus, override: false, exists: !!exists, error: '',
    }))
    this.tasks.push(...added)
    this.pump()
    return added.map((t) => this.tasks.find((x) => x.id === t.id)!)
  }

  get active(): boolean {
    return this.tasks.some((t) => t.status === 'queued' || t.status === 'asking' || t.status === 'uploading')
  }

  get runningCount(): number {
    return this.running.size
  }

  // Overall figures over the tasks that are not cancelled or skipped.
  get totals(): { loaded: number; size: number; speed: number; eta: number } {
    let loaded = 0
    let size = 0
    for (const t of this.tasks) {
      if (t.status === 'cancelled' || t.status === 'skipped') continue
      size += t.size
      loaded += t.status === 'done' ? t.size : t.loaded
    }
    const elapsed = (this.opts.now() - this.startedAt) / 1000
    const sent = Math.max(0, loaded - this.bytesDoneBefore)
    const speed = elapsed > 0 ? sent / elapsed : 0
    const eta = speed > 0 ? (size - loaded) / speed : Infinity
    return { loaded, size, speed, eta }
  }

  cancel(id: number): void {
    const t = this.tasks.find((x) => x.id === id)
    if (!t) return
    if (t.status === 'queued' || t.status === 'asking') t.status = 'cancelled'
    else if (t.status === 'uploading') {
      t.status = 'cancelled'
      this.running.get(id)?.abort()
    }
  }

  cancelAll(): void {
    for (const t of this.tasks) this.cancel(t.id)
  }

  clearFinished(): void {
    this.tasks = this.tasks.filter((t) => t.status === 'queued' || t.status === 'asking' || t.status === 'uploading')
  }

  private pump(): void {
    while (this.running.size < this.opts.concurrency) {
      const task = this.tasks.find((t) => t.status === 'queued')
      if (!task) return
      if (task.exists && !task.override) this.ask(task)
      else this.start(task)
    }
  }

  private start(task: UploadTask): void {
    task.status = 'uploading'
    task.loaded = 0
    const transfer = this.transport(task, (loaded) => {
      if (task.status === 'uploading') task.loaded = Math.min(loaded, task.size)
    })
    this.running.set(task.id, transfer)
    transfer.done.then(
      (status) => this.finish(task, status),
      () => this.finish(task, 0),
    )
  }

  private finish(task: UploadTask, status: number): void {
    this.running.delete(task.id)
    if (task.status === 'cancelled') {
      // nothing more to do
    } else if (status >= 200 && status < 300) {
      task.status = 'done'
      task.loaded = task.size
      this.opts.onFinished?.(task)
    } else if (status === 409 && !task.override) {
      this.ask(task)
    } else {
      task.status = 'error'
      task.error = this.opts.describeError(status)
      this.opts.onFinished?.(task)
    }
    this.pump()
  }

  // Holds the slot free while the user decides; one question at a time.
  private ask(task: UploadTask): void {
    task.status = 'asking'
    this.conflictChain = this.conflictChain.then(() => this.resolveConflict(task))
  }

  private async resolveConflict(task: UploadTask): Promise<void> {
    if (task.status !== 'asking') return // cancelled meanwhile
    let choice: ConflictChoice = this.conflictRule ?? 'skip'
    if (!this.conflictRule && this.opts.onConflict) choice = await this.opts.onConflict(task)
    if (choice === 'override-all') this.conflictRule = 'override'
    if (choice === 'skip-all') this.conflictRule = 'skip'
    if (task.status !== 'asking') return
    if (choice === 'override' || choice === 'override-all') {
      task.override = true
      task.status = 'queued'
      this.pump()
    } else {
      task.status = 'skipped'
      this.opts.onFinished?.(task)
    }
  }
}
