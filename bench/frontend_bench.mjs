// Front-end figures: the gzipped size of what the browser loads before it can
// show the file list (the page, the entry script and style sheet; later views
// are separate chunks loaded on demand), the size of all chunks, and the time
// to the first rows of a 1,000-entry folder in headless Chromium against a
// real file manager (needs the resource API; skipped without it).
//
//   node bench/frontend_bench.mjs        (after scripts/build.sh)
import { readFileSync, readdirSync, mkdirSync, writeFileSync } from 'node:fs'
import { gzipSync } from 'node:zlib'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startServer, launch, signIn, apiToken, hasApi } from '../frontend/e2e/harness.mjs'

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'frontend', 'dist')
const gz = (p) => gzipSync(readFileSync(p), { level: 9 }).length
const kb = (n) => (n / 1024).toFixed(1) + ' KB'

const html = readFileSync(join(dist, 'index.html'), 'utf8')
const entry = [...html.matchAll(/\/assets\/([\w.-]+\.(?:js|css))/g)].map((m) => join(dist, 'assets', m[1]))
let initial = gz(join(dist, 'index.html'))
for (const f of entry) initial += gz(f)
let all = 0
for (const f of readdirSync(join(dist, 'assets'))) all += gz(join(dist, 'assets', f))
console.log(`file list bundle (index.html + entry js/css), gzipped: ${kb(initial)}`)
console.log(`all chunks, gzipped: ${kb(all)}`)

const server = await startServer()
try {
  const token = await apiToken(server.base)
  if (!(await hasApi(server.base, token, '/api/resources/'))) {
    console.log('first render of 1,000 entries: skipped (the server has no resource API)')
  } else {
    mkdirSync(join(server.root, 'thousand'))
    for (let i = 0; i < 1000; i++) writeFileSync(join(server.root, 'thousand', `entry-${i}.txt`), 'x')
    const browser = await launch()
    const page = await (await browser.newContext()).newPage()
    await signIn(page, server.base)
    const times = []
    for (let run = 0; run < 7; run++) {
      await page.goto(server.base + '/files/')
      await page.locator('[data-test=file-list], .empty').first().waitFor()
      const t0 = Date.now()
      await page.evaluate(() => history.pushState({}, '', '/files/thousand/'))
      await page.evaluate(() => dispatchEvent(new PopStateEvent('popstate')))
      await page.locator('[data-test=file-list] .item[data-name^="entry-"]').first().waitFor()
      times.push(Date.now() - t0)
    }
    times.sort((a, b) => a - b)
    console.log(`first render of 1,000 entries (listing request + render), median of 7: ${times[3]} ms (min ${times[0]}, max ${times[6]})`)
    await browser.close()
  }
} finally {
  await server.stop()
}
