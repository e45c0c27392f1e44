// Names that clash at a destination. The server replaces what is there, so
// the front end looks first and asks.

// "beta.txt" -> "beta (1).txt", the first number whose name is not taken.
// A folder, a name without a dot, or a dot file gets the number at the end.
export function freeName(name: string, taken: ReadonlySet<string>, isDir = false): string {
  const dot = isDir ? -1 : name.lastIndexOf('.')
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, '']
  for (let n = 1; ; n++) {
    const candidate = `${stem} (${n})${ext}`
    if (!taken.has(candidate)) return candidate
  }
}

export type ConflictAnswer = 'replace' | 'keep' | 'skip'

export interface Planned {
  name: string // the name at the destination
  replace: boolean // whether something there is replaced
}

// Decides, item by item, what goes where: names not taken go as they are;
// for a taken one `ask` is called with the clashes left (this one included)
// and the free name "keep both" would give; it may answer for all of them.
// Null for an item that is skipped. Names given out earlier in the same run
// count as taken, so two items never land on one free name.
export async function planNames(
  names: string[],
  existing: Iterable<string>,
  ask: (name: string, remaining: number, free: string) => Promise<{ answer: ConflictAnswer; all: boolean }>,
  isDir: (name: string) => boolean = () => false,
): Promise<(Planned | null)[]> {
  const taken = new Set(existing)
  const clashes = names.filter((n) => taken.has(n)).length
  let seen = 0
  let rule: ConflictAnswer | null = null
  const out: (Planned | null)[] = []
  for (const name of names) {
    if (!taken.has(name)) {
      taken.add(name)
      out.push({ name, replace: false })
      continue
    }
    const free = freeName(name, taken, isDir(name))
    let answer = rule
    if (!answer) {
      const r = await ask(name, clashes - seen, free)
      answer = r.answer
      if (r.all) rule = r.answer
    }
    seen++
    if (answer === 'skip') out.push(null)
    else if (answer === 'replace') out.push({ name, replace: true })
    else {
      taken.add(free)
      out.push({ name: free, replace: false })
    }
  }
  return out
}
