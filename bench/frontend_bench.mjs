// Front-end figures: the gzipped size of what the browser loads before it can
// show the file list (the page, the entry script and style sheet; later views
// are separate chunks loaded on demand), the size of all chunks, and, against
// the real Process as deployed (stand-in cloud, reached through the stand-in
// relay), the bytes that go over the wire in headless Chromium for a cold
// sign-in page and for a reload of the file list with a warm cache, the wire
// size of a 2,000-entry listing, and the time to the first rows of a
// 1,000-entry folder.
//
//   node bench/frontend_bench.mjs        (after scripts/build.sh; CORVELLE_BUILD_DIR
//                                         names another build folder)
import { readFileSync, readdirSync, mkdirSync, writeFileSync } from 'node:fs'
import { gzipSync } from 'node:zlib'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { launch, signIn } from '../frontend/e2e/harness.mjs'
import { startDeployed } from './deployed.mjs'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const dist = join(root, 'frontend', 'dist')
const buildDir = process.env.CORVELLE_BUILD_DIR ?? join(root, 'build')
const gz = (p) => gzipSync(readFileSync(p), { level: 9 }).length
const kb = (n) => (n / 1024).toFixed(1) + ' KB'

const html = readFileSync(join(dist, 'index.html'), 'utf8')
const entry = [...html.matchAll(/\/assets\/([\w.-]+\.(?:js|css))/g)].map((m) => join(dist, 'assets', m[1]))
let initial = gz(join(dist, 'index.html'))
for (const f of entry) initial += gz(f)
let all = 0
// (Without the compressed copies that the build puts beside each file.)
for (const f of readdirSync(join(dist, 'assets')).filter((f) => !/\.(br|gz)$/.test(f))) all += gz(join(dist, 'assets', f))
console.log(`file list bundle (index.html + entry js/css), gzipped: ${kb(initial)}`)
console.log(`all chunks, gzipped: ${kb(all)}`)

// Bytes received for everything the page loads while `action` runs (headers
// and bodies as they came over the wire, answers from the browser's cache
// count nothing), and the number of requests that went out.
async function wireBytes(context, page, action) {
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.enable')
  let bytes = 0
  let requests = 0
  cdp.on('Network.requestWillBeSent', () => requests++)
  cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength })
  await action()
  await page.waitForLoadState('networkidle')
  await cdp.detach()
  return { bytes, requests }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

// The body size of a GET as it came over the wire (not decoded).
async function rawBody(server, path, headers) {
  const r = await server.request('GET', path, { headers })
  if (r.status !== 200) throw new Error(`GET ${path}: ${r.status}`)
  return { bytes: r.body.length, encoding: r.headers['content-encoding'] ?? 'identity' }
}

const server = await startDeployed(buildDir)
try {
  const login = await server.request('POST', '/api/login', { body: JSON.stringify({ username: 'admin', password: server.password }) })
  if (login.status !== 200) throw new Error(`sign-in: ${login.status}`)
  const token = login.body.toString().trim()
  {
    const browser = await launch()
    const cold = []
    const warm = []
    let coldRequests = 0
    let warmRequests = 0
    for (let round = 0; round < 3; round++) {
      const context = await browser.newContext()
      const page = await context.newPage()
      const c = await wireBytes(context, page, () => page.goto(server.base + '/login'))
      await page.locator('input[name=password]').waitFor()
      cold.push(c.bytes)
      coldRequests = c.requests
      await signIn(page, server.base, 'admin', server.password)
      // The file list's own address loaded once, as after any earlier visit.
      await page.reload()
      await page.waitForLoadState('networkidle')
      const w = await wireBytes(context, page, () => page.reload())
      await page.locator('[data-test=file-list], .empty').first().waitFor()
      warm.push(w.bytes)
      warmRequests = w.requests
      await context.close()
    }
    console.log(`cold sign-in page, bytes received: ${kb(median(cold))} (${coldRequests} requests; median of 3)`)
    console.log(`warm reload of the file list, bytes received: ${kb(median(warm))} (${warmRequests} requests; median of 3)`)
    await browser.close()
  }
  {
    mkdirSync(join(server.root, 'two-thousand'))
    for (let i = 0; i < 2000; i++) writeFileSync(join(server.root, 'two-thousand', `entry-${i}.txt`), 'x')
    const path = '/api/resources/two-thousand/'
    const plain = await rawBody(server, path, { 'X-Auth': token })
    const packed = await rawBody(server, path, { 'X-Auth': token, 'Accept-Encoding': 'gzip, deflate, br' })
    console.log(`2,000-entry listing on the wire: ${kb(plain.bytes)} plain, ${kb(packed.bytes)} as a browser asks for it (${packed.encoding})`)
  }
  {
    mkdirSync(join(server.root, 'thousand'))
    for (let i = 0; i < 1000; i++) writeFileSync(join(server.root, 'thousand', `entry-${i}.txt`), 'x')
    const browser = await launch()
    const page = await (await browser.newContext()).newPage()
    await signIn(page, server.base, 'admin', server.password)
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
