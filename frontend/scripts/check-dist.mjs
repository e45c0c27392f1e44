// The server renders pages (index.html) as templates whose only actions are
// [{[ .Name ]}] and the like, and serves img/ and the build's assets/
// unchanged: fail the build when a page contains the opening delimiter
// anywhere else, since the server would then refuse to deliver it, or when an
// asset contains it at all, since nothing would fill it in.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'

const allowed = /^\[\{\[ \.(Name|BaseURL|Version|StaticURL|Json) \]\}\]/
let bad = 0
function walk(dir, unchanged) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) {
      if (name !== 'img') walk(p, unchanged || name === 'assets')
      continue
    }
    const text = readFileSync(p, 'utf8')
    for (let i = text.indexOf('[{['); i >= 0; i = text.indexOf('[{[', i + 1)) {
      if (unchanged || !allowed.test(text.slice(i, i + 40))) {
        console.error(`${p}: template delimiter at offset ${i}: ${text.slice(i, i + 40)}`)
        bad++
      }
    }
  }
}
walk('dist', false)
if (bad) process.exit(1)
