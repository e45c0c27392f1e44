// Plural forms through the platform's rules: a message lists its forms
// separated by "|" in the order of the language's categories (zero, one, two,
// few, many, other, as far as the language has them), e.g. English
// "{n} file | {n} files" and Chinese "{n} 个文件" (one form).
const ORDER = ['zero', 'one', 'two', 'few', 'many', 'other']

export function pluralRule(tag: string): (choice: number, forms: number) => number {
  const rules = new Intl.PluralRules(tag)
  const categories = ORDER.filter((c) => rules.resolvedOptions().pluralCategories.includes(c as Intl.LDMLPluralRule))
  return (choice, forms) => {
    if (forms <= 1) return 0
    const i = categories.indexOf(rules.select(Math.abs(choice)))
    return Math.min(i < 0 ? forms - 1 : i, forms - 1)
  }
}
