// The server renders every page, script and style sheet as a template whose
// only actions are [{[ .Name ]}] and the like: fail the build when a bundle
// contains the opening delimiter anywhere else, since the server would then
// refuse to deliver it.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'

const allowed = /^\[\{\[ \.(Name|BaseURL|Version|StaticURL|Json) \]\}\]/
let bad = 0
function walk(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) {
      if (name !== 'img') walk(p)
      continue
    }
    const text = readFileSync(p, 'utf8')
    for (let i = text.indexOf('[{['); i >= 0; i = text.indexOf('[{[', i + 1)) {
      if (!allowed.test(text.slice(i, i + 40))) {
        console.error(`${p}: template delimiter at offset ${i}: ${text.slice(i, i + 40)}`)
        bad++
      }
    }
  }
}
walk('dist')
if (bad) process.exit(1)
