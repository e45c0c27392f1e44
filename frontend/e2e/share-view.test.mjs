// Browser tests of what a share link shows: the shared file viewed in the
// page (text, video, PDF), counted as the link's one download and saved
// afterwards without counting again; a shared folder browsed with thumbnails
// that count nothing; and the owner's view of each link's state.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'
import { startServer, launch, apiToken, api, writeFiles, newSession, openFolder } from './harness.mjs'

let server
let browser
let token

before(async () => {
  server = await startServer()
  token = await apiToken(server.base)
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['locale'], data: { id: 1, locale: 'en' } })
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

async function share(path) {
  const r = await api(server.base, token, 'POST', '/api/share' + path + '?expires=1&unit=days')
  assert.equal(r.status, 200)
  return r.json
}

// The link's downloads as the owner's list gives them.
async function counted(path, hash) {
  const links = (await api(server.base, token, 'GET', '/api/share' + path)).json
  return links.find((l) => l.hash === hash)?.download_count
}

async function visit(link, { width = 1366, height = 800 } = {}) {
  const ctx = await browser.newContext({ acceptDownloads: true, viewport: { width, height }, locale: 'en-GB' })
  const page = await ctx.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.goto(server.base + '/share/' + link.hash)
  await page.fill('[data-test=share-pass]', link.pass)
  await page.click('[data-test=share-open]')
  await page.locator('[data-test=share-item]').waitFor()
  return { ctx, page, errors }
}

// A short WebM clip recorded from a canvas by the browser itself.
async function recordWebm() {
  const ctx = await browser.newContext()
  const page = await ctx.newPage()
  const b64 = await page.evaluate(async () => {
    const c = document.createElement('canvas')
    c.width = 64
    c.height = 48
    const g = c.getContext('2d')
    const rec = new MediaRecorder(c.captureStream(10), { mimeType: 'video/webm' })
    const chunks = []
    rec.ondataavailable = (e) => chunks.push(e.data)
    rec.start()
    for (let i = 0; i < 8; i++) {
      g.fillStyle = `hsl(${i * 45},80%,50%)`
      g.fillRect(0, 0, 64, 48)
      await new Promise((r) => setTimeout(r, 100))
    }
    await new Promise((r) => { rec.onstop = r; rec.stop() })
    const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer())
    let s = ''
    for (const b of bytes) s += String.fromCharCode(b)
    return btoa(s)
  })
  await ctx.close()
  return Buffer.from(b64, 'base64')
}

const PDF = `%PDF-1.4
1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj
2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj
3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R/Resources<</Font<</F1 5 0 R>>>>>>endobj
4 0 obj<</Length 44>>stream
BT /F1 24 Tf 20 100 Td (Hello PDF) Tj ET
endstream endobj
5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj
trailer<</Root 1 0 R>>
%%EOF
`

test('a shared text is viewed as plain text from its start, counts as the one download, and is saved without counting again (390 px)', async () => {
  // Markup in the text stays text; the file is longer than what is shown.
  const body = '<b>not bold</b> <script>window.ran = 1</script>\n' + 'line of text 中文\n'.repeat(5000)
  writeFiles(server.root, { 'sv/notes.html': body })
  const link = await share('/sv/notes.html')
  const { ctx, page, errors } = await visit(link, { width: 390, height: 844 })
  assert.match(await page.locator('[data-test=share-view-counts]').textContent(), /counts as one download/)
  assert.equal(await counted('/sv/notes.html', link.hash), 0)
  await page.click('[data-test=share-view]')
  const pre = page.locator('[data-test=share-text]')
  await pre.waitFor()
  // The box is there before its text; the note on the cut comes with the text.
  await page.locator('[data-test=share-text-cut]').waitFor()
  const shown = await pre.textContent()
  assert.ok(shown.startsWith('<b>not bold</b> <script>window.ran = 1</script>\nline of text 中文\n'), shown.slice(0, 80))
  assert.ok(Buffer.byteLength(shown) <= 64 * 1024 && Buffer.byteLength(shown) > 60 * 1024, String(Buffer.byteLength(shown)))
  assert.ok(body.startsWith(shown), 'no character is cut or replaced')
  assert.equal(await page.locator('[data-test=share-text] b, [data-test=share-text] script').count(), 0)
  assert.equal(await page.evaluate(() => window.ran), undefined)
  assert.equal(await counted('/sv/notes.html', link.hash), 1)
  // Nothing sticks out sideways at phone width.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth))

  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('[data-test=share-save]')])
  assert.equal(dl.suggestedFilename(), 'notes.html')
  assert.equal(readFileSync(await dl.path(), 'utf8'), body)
  assert.equal(await counted('/sv/notes.html', link.hash), 1)
  // The link's download is gone: a plain download now finds it used up.
  const again = await fetch(`${server.base}/api/public/dl/${link.hash}?pass=${link.pass}`, { redirect: 'manual' })
  assert.equal(again.status, 302)
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('a shared video plays in the page from range requests, counted once (1366 px)', async () => {
  writeFiles(server.root, { 'sv/clip.webm': await recordWebm() })
  const link = await share('/sv/clip.webm')
  const { ctx, page, errors } = await visit(link)
  const ranges = []
  page.on('request', async (r) => { if (r.url().includes('/api/public/view/')) ranges.push((await r.allHeaders()).range ?? '') })
  await page.click('[data-test=share-view]')
  const video = page.locator('[data-test=share-video]')
  await video.waitFor()
  await page.waitForFunction(() => document.querySelector('[data-test=share-video]').readyState >= 1)
  assert.equal(await video.evaluate((v) => v.videoWidth), 64)
  assert.ok(ranges.some((r) => r.startsWith('bytes=')), JSON.stringify(ranges))
  // Played to the end: however many requests that takes, one download.
  await video.evaluate((v) => { v.muted = true; return v.play() })
  await page.waitForFunction(() => document.querySelector('[data-test=share-video]').ended, null, { timeout: 20000 })
  assert.equal(await counted('/sv/clip.webm', link.hash), 1)
  assert.equal(await page.locator('[data-test=share-download]').count(), 0)
  assert.deepEqual(errors, [])
  await ctx.close()
})

test("a shared PDF opens in the browser's own viewer, served inline as a PDF", async () => {
  writeFiles(server.root, { 'sv/paper.pdf': PDF })
  const link = await share('/sv/paper.pdf')
  const { ctx, page } = await visit(link)
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/api/public/view/') && r.request().method() === 'GET'),
    page.click('[data-test=share-view]'),
  ])
  const h = res.headers()
  assert.equal(h['content-type'], 'application/pdf')
  assert.equal(h['content-disposition'], 'inline')
  assert.equal(h['x-content-type-options'], 'nosniff')
  await page.locator('iframe[data-test=share-pdf]').waitFor()
  for (let i = 0; i < 100 && !page.frames().some((f) => f.url().startsWith('chrome-extension://')); i++) await page.waitForTimeout(50)
  assert.ok(page.frames().some((f) => f.url().startsWith('chrome-extension://')), page.frames().map((f) => f.url()).join(' '))
  assert.equal(await counted('/sv/paper.pdf', link.hash), 1)
  await ctx.close()
})

// An RGB PNG of width × height in one colour.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  const crc = (buf) => {
    let c = 0xffffffff
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4)
    len.writeUInt32BE(data.length)
    const td = Buffer.concat([Buffer.from(type), data])
    const c = Buffer.alloc(4)
    c.writeUInt32BE(crc(td))
    return Buffer.concat([len, td, c])
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr[8] = 8
  ihdr[9] = 2
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x80)])
  const raw = Buffer.concat(Array.from({ length: height }, () => row))
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))])
}

for (const [width, height] of [[1366, 800], [390, 844]]) {
  test(`a shared folder is browsed with thumbnails of its pictures, which count no download (${width} px)`, async () => {
    const dir = `/sf${width}`
    writeFiles(server.root, {
      [`${dir.slice(1)}/a.png`]: png(300, 200), [`${dir.slice(1)}/notes.txt`]: 'notes',
      [`${dir.slice(1)}/Trip/b.png`]: png(50, 80), [`${dir.slice(1)}/Trip/broken.png`]: 'not a picture',
    })
    const link = await share(dir)
    const { ctx, page, errors } = await visit(link, { width, height })
    const names = () => page.locator('[data-test=share-entry]').evaluateAll((els) => els.map((e) => e.dataset.name))
    await page.locator('[data-test=share-entry]').first().waitFor()
    assert.deepEqual(await names(), ['Trip', 'a.png', 'notes.txt'])
    const loaded = async (name) => {
      const img = page.locator(`[data-test=share-entry][data-name="${name}"] img`)
      await page.waitForFunction((el) => el.complete, await img.elementHandle())
      return img.evaluate((el) => el.naturalWidth)
    }
    assert.ok((await loaded('a.png')) > 0)
    assert.equal(await page.locator('[data-test=share-entry][data-name="notes.txt"] img').count(), 0)
    await page.click('[data-test=share-entry][data-name="Trip"] button')
    await page.locator('[data-test=share-entry][data-name="b.png"]').waitFor()
    assert.deepEqual(await names(), ['b.png', 'broken.png'])
    assert.ok((await loaded('b.png')) > 0)
    // A picture that cannot be decoded shows its type icon.
    await page.locator('[data-test=share-entry][data-name="broken.png"] svg').waitFor()
    await page.click('[data-test=share-up]')
    await page.locator('[data-test=share-entry][data-name="a.png"]').waitFor()
    assert.equal(await counted(dir, link.hash), 0)
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth))
    // The folder's download is still there, and counts.
    const [dl] = await Promise.all([page.waitForEvent('download'), page.click('[data-test=share-download]')])
    assert.match(dl.suggestedFilename(), /\.zip$/)
    assert.equal(await counted(dir, link.hash), 1)
    assert.deepEqual(errors, [])
    await ctx.close()
    // Coming back, the visitor is told the link is used up instead of a listing.
    const back = await browser.newContext({ viewport: { width, height }, locale: 'en-GB' })
    const p = await back.newPage()
    await p.goto(server.base + '/share/' + link.hash)
    await p.fill('[data-test=share-pass]', link.pass)
    await p.click('[data-test=share-open]')
    await p.locator('[data-test=share-used-up]').waitFor()
    await back.close()
  })
}

test("the owner sees each link's state: active, used up, expired", async () => {
  writeFiles(server.root, { 'st/report.txt': 'report' })
  const used = await share('/st/report.txt')
  await fetch(`${server.base}/api/public/dl/${used.hash}?pass=${used.pass}`).then((r) => r.text())
  const fresh = await share('/st/report.txt')
  const soon = (await api(server.base, token, 'POST', '/api/share/st/report.txt?expires=60&unit=seconds')).json
  const { ctx, page } = await newSession(browser, server.base)
  await page.clock.install()
  await openFolder(page, server.base, '/st/')
  await page.click('.item[data-name="report.txt"]')
  await page.click('[data-test=share]')
  const state = (hash) => page.locator(`[data-test=share-link][data-hash="${hash}"] [data-test=share-state]`)
  await state(fresh.hash).waitFor()
  assert.equal(await state(fresh.hash).getAttribute('data-state'), 'active')
  assert.equal((await state(fresh.hash).textContent()).trim(), 'Active: 1 download left (2 on Android)')
  assert.equal(await state(used.hash).getAttribute('data-state'), 'usedUp')
  assert.match(await state(used.hash).textContent(), /Used up: downloaded once/)
  assert.equal(await state(soon.hash).getAttribute('data-state'), 'active')
  // The open dialog notices the expiry.
  await page.clock.fastForward('02:00')
  await page.waitForFunction((h) => document.querySelector(`[data-test=share-link][data-hash="${h}"] [data-test=share-state]`).dataset.state === 'expired', soon.hash)
  assert.equal((await state(soon.hash).textContent()).trim(), 'Expired')
  // A download taken meanwhile shows after a refresh.
  await fetch(`${server.base}/api/public/dl/${fresh.hash}?pass=${fresh.pass}`).then((r) => r.text())
  await page.click('[data-test=share-refresh]')
  await page.waitForFunction((h) => document.querySelector(`[data-test=share-link][data-hash="${h}"] [data-test=share-state]`).dataset.state === 'usedUp', fresh.hash)
  await ctx.close()
})
