import { describe, expect, it } from 'vitest'
import { i18n } from './index'
import en from './en'
import zh from './zh-cn'

describe('plural messages', () => {
  it.each([
    ['en', 1, '1 file'],
    ['en', 0, '0 files'],
    ['en', 2, '2 files'],
    ['zh-cn', 1, '1 个文件'],
    ['zh-cn', 5, '5 个文件'],
  ])('%s with %i', (locale, n, want) => {
    i18n.global.locale.value = locale as "en" | "zh-cn"
    expect(i18n.global.t('files.filesCount', { n }, n)).toBe(want)
  })

  it('English delete confirmation has no "(s)"', () => {
    i18n.global.locale.value = "en"
    expect(i18n.global.t('files.confirmDelete', { n: 1 }, 1)).toBe('Delete 1 item? This cannot be undone.')
    expect(i18n.global.t('files.confirmDelete', { n: 3 }, 3)).toBe('Delete 3 items? This cannot be undone.')
  })
})

// Both languages carry every message.
function keys(o: object, prefix = ''): string[] {
  return Object.entries(o).flatMap(([k, v]) => (typeof v === 'object' ? keys(v, prefix + k + '.') : [prefix + k]))
}
describe('messages', () => {
  it('English and Chinese have the same keys', () => {
    expect(keys(zh).sort()).toEqual(keys(en).sort())
  })
})
