import { describe, expect, it } from 'vitest'
import { freeName, planNames, type ConflictAnswer } from './conflicts'

describe('freeName', () => {
  it.each([
    ['beta.txt', [], 'beta (1).txt'],
    ['beta.txt', ['beta (1).txt', 'beta (2).txt'], 'beta (3).txt'],
    ['archive.tar.gz', [], 'archive.tar (1).gz'],
    ['README', [], 'README (1)'],
    ['.bashrc', [], '.bashrc (1)'],
  ])('%s with %j taken gives %s', (name, taken, want) => {
    expect(freeName(name, new Set(taken))).toBe(want)
  })

  it('numbers a folder at the end even when its name has a dot', () => {
    expect(freeName('v1.2', new Set(), true)).toBe('v1.2 (1)')
  })
})

describe('planNames', () => {
  it('asks only about taken names and applies an answer for all to the rest', async () => {
    const asked: [string, number, string][] = []
    const answers: { answer: ConflictAnswer; all: boolean }[] = [
      { answer: 'keep', all: false },
      { answer: 'skip', all: true },
    ]
    const plan = await planNames(
      ['a.txt', 'new.txt', 'b.txt', 'c.txt', 'd.txt'],
      ['a.txt', 'a (1).txt', 'b.txt', 'c.txt', 'd.txt'],
      async (name, remaining, free) => { asked.push([name, remaining, free]); return answers.shift()! },
    )
    expect(asked).toEqual([['a.txt', 4, 'a (2).txt'], ['b.txt', 3, 'b (1).txt']])
    expect(plan).toEqual([{ name: 'a (2).txt', replace: false }, { name: 'new.txt', replace: false }, null, null, null])
  })

  it('never gives two items the same free name and marks replacements', async () => {
    const plan = await planNames(['x', 'x.txt', 'y'], ['x', 'x.txt', 'x (1)', 'y'], async (n) => ({ answer: n === 'y' ? 'replace' : 'keep', all: false }))
    expect(plan).toEqual([{ name: 'x (2)', replace: false }, { name: 'x (1).txt', replace: false }, { name: 'y', replace: true }])
  })
})
