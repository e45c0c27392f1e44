import { createI18n } from 'vue-i18n'
import en from './en'
import zhCn from './zh-cn'
import { pluralRule } from './plural'

export type Locale = 'zh-cn' | 'en'
export const LOCALES: { value: Locale; label: string }[] = [
  { value: 'zh-cn', label: '简体中文' },
  { value: 'en', label: 'English' },
]

export function normaliseLocale(tag: string | undefined): Locale {
  const t = (tag ?? '').toLowerCase()
  return t.startsWith('en') ? 'en' : 'zh-cn'
}

export const i18n = createI18n({
  legacy: false,
  locale: 'zh-cn',
  fallbackLocale: 'en',
  messages: { 'zh-cn': zhCn, en },
  pluralRules: { en: pluralRule('en'), 'zh-cn': pluralRule('zh-CN') },
})

export function setLocale(tag: string | undefined): void {
  const l = normaliseLocale(tag)
  ;(i18n.global.locale as unknown as { value: string }).value = l
  document.documentElement.lang = l === 'zh-cn' ? 'zh-CN' : 'en'
}
