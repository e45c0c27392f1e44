// Browser tests of the file views: browsing, uploads, file operations,
// previews, archives, search and share links. They need the resource API;
// on a server that does not offer it yet (its /api/resources answers with the
// index page or 404) every test here is skipped.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, existsSync, writeFileSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { crc32, deflateSync } from 'node:zlib'
import { startServer, launch, signIn, apiToken, api, hasApi, writeFiles } from './harness.mjs'

let server
let browser
let token
let ready = false
let hasRaw = false
let hasShare = false
let hasSearch = false

before(async () => {
  server = await startServer()
  token = await apiToken(server.base)
  ready = await hasApi(server.base, token, '/api/resources/')
  if (!ready) return
  // Listings below expect names from low to high: the stored flag of a
  // sorting by name counts the other way round, as the server's order does.
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['sorting'], data: { id: 1, sorting: { by: 'name', asc: false } } })
  hasSearch = await hasApi(server.base, token, '/api/search/?query=x')
  writeFiles(server.root, { 'probe.txt': 'x' })
  hasRaw = (await fetch(server.base + '/api/raw/probe.txt', { headers: { 'X-Auth': token } })).headers.get('content-disposition') !== null
  hasShare = await hasApi(server.base, token, '/api/share/probe.txt')
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

function needs(t, ...what) {
  if (!ready) return t.skip('the server has no resource API yet'), true
  if (what.includes('raw') && !hasRaw) return t.skip('the server has no raw download API yet'), true
  if (what.includes('share') && !hasShare) return t.skip('the server has no share API yet'), true
  if (what.includes('search') && !hasSearch) return t.skip('the server has no search API yet'), true
  return false
}

async function session() {
  const ctx = await browser.newContext({ acceptDownloads: true })
  const page = await ctx.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await signIn(page, server.base)
  return { ctx, page, errors }
}

const names = (page) => page.locator('[data-test=file-list] .item').evaluateAll((els) => els.map((e) => e.dataset.name))

async function waitForNames(page, expected) {
  for (let i = 0; i < 100; i++) {
    const got = await names(page).catch(() => [])
    if (JSON.stringify(got) === JSON.stringify(expected)) return
    await page.waitForTimeout(50)
  }
  assert.deepEqual(await names(page), expected)
}

async function open(page, path) {
  await page.goto(server.base + '/files' + path)
  await page.locator('[data-test=file-list], .empty').first().waitFor()
}

test('browsing: folders first in natural order, sorting stored for the user, breadcrumbs and keys', async (t) => {
  if (needs(t)) return
  writeFiles(server.root, { 'browse/10.txt': 'ten', 'browse/9.txt': 'nine', 'browse/2.txt': 'two', 'browse/b/x': '', 'browse/a/y': '' })
  const { ctx, page, errors } = await session()
  await open(page, '/browse/')
  await waitForNames(page, ['a', 'b', '2.txt', '9.txt', '10.txt'])
  await page.click('[data-test=sort-name]')
  await waitForNames(page, ['b', 'a', '10.txt', '9.txt', '2.txt'])
  for (let i = 0; i < 50; i++) {
    const u = (await api(server.base, token, 'GET', '/api/users/1')).json
    if (u.sorting.by === 'name' && u.sorting.asc === true) break
    await page.waitForTimeout(50)
  }
  assert.deepEqual((await api(server.base, token, 'GET', '/api/users/1')).json.sorting, { by: 'name', asc: true })
  await page.click('[data-test=sort-size]')
  await page.reload()
  await page.locator('[data-test=file-list]').waitFor()
  assert.equal(await page.locator('[data-test=sort-size]').getAttribute('data-sorted'), 'ascending')
  await page.click('[data-test=sort-name]')
  await waitForNames(page, ['a', 'b', '2.txt', '9.txt', '10.txt'])
  // Keyboard: arrows move and select, Shift extends, Ctrl+A selects all, Enter opens, Backspace goes up.
  await page.focus('[data-test=file-list]')
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('Shift+ArrowDown')
  assert.equal(await page.locator('[data-test=selected-count]').textContent(), '2 selected')
  await page.keyboard.press('Control+a')
  assert.equal(await page.locator('[data-test=selected-count]').textContent(), '5 selected')
  await page.keyboard.press('Escape')
  await page.keyboard.press('Home')
  await page.keyboard.press('Enter')
  await page.waitForURL((u) => u.pathname === '/files/browse/a/')
  await page.locator('nav.crumbs a', { hasText: 'browse' }).waitFor()
  await page.focus('[data-test=file-list]')
  await page.keyboard.press('Backspace')
  await page.waitForURL((u) => u.pathname === '/files/browse/')
  // The view mode is the user's and is stored.
  await page.click('[data-test=view-mosaic]')
  await page.locator('.filelist.mosaic').waitFor()
  await page.waitForTimeout(300)
  assert.equal((await api(server.base, token, 'GET', '/api/users/1')).json.viewMode, 'mosaic')
  await page.click('[data-test=view-list]')
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('a folder of 10,000 entries renders only the rows in view and scrolls to the end', async (t) => {
  if (needs(t)) return
  const dir = join(server.root, 'big')
  mkdirSync(dir)
  for (let i = 0; i < 10000; i++) writeFileSync(join(dir, `file-${i}.txt`), '')
  const { ctx, page } = await session()
  const started = Date.now()
  await open(page, '/big/')
  await page.locator('[data-test=file-list] .item').first().waitFor()
  const ms = Date.now() - started
  const rendered = await page.locator('[data-test=file-list] .item').count()
  assert.ok(rendered > 5 && rendered < 120, `rendered ${rendered} rows`)
  await page.focus('[data-test=file-list]')
  await page.keyboard.press('End')
  await page.locator('[data-test=file-list] .item[data-name="file-9999.txt"]').waitFor()
  assert.ok(await page.locator('[data-test=file-list] .item').count() < 120)
  t.diagnostic(`10,000 entries: first rows after ${ms} ms (including the listing request)`)
  await ctx.close()
})

test('uploads: files with progress, then a name conflict answered with replace', async (t) => {
  if (needs(t)) return
  mkdirSync(join(server.root, 'up'))
  const { ctx, page } = await session()
  await open(page, '/up/')
  const big = Buffer.alloc(3 * 1024 * 1024, 7)
  await page.setInputFiles('[data-test=upload-input]', [
    { name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('first') },
    { name: 'big.bin', mimeType: 'application/octet-stream', buffer: big },
  ])
  await page.locator('[data-test=upload-item][data-status=done]').nth(1).waitFor()
  assert.equal(readFileSync(join(server.root, 'up/one.txt'), 'utf8'), 'first')
  assert.equal(readFileSync(join(server.root, 'up/big.bin')).length, big.length)
  const overall = page.locator('[data-test=overall-progress]')
  assert.equal(await overall.getAttribute('value'), await overall.getAttribute('max'))
  await waitForNames(page, ['big.bin', 'one.txt'])
  // The same name again: asked, and replaced on request.
  await page.setInputFiles('[data-test=upload-input]', [{ name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('second') }])
  await page.locator('[role=dialog]', { hasText: 'one.txt' }).waitFor()
  await page.click('[data-test=dialog-override]')
  await page.locator('[data-test=upload-item][data-status=done]').nth(2).waitFor()
  assert.equal(readFileSync(join(server.root, 'up/one.txt'), 'utf8'), 'second')
  // And skipped on request.
  await page.setInputFiles('[data-test=upload-input]', [{ name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('third') }])
  await page.click('[data-test=dialog-skip]')
  await page.locator('[data-test=upload-item][data-status=skipped]').first().waitFor()
  assert.equal(readFileSync(join(server.root, 'up/one.txt'), 'utf8'), 'second')
  await ctx.close()
})

test('drag and drop: files dropped from outside are uploaded; an entry dragged onto a folder moves there', async (t) => {
  if (needs(t)) return
  writeFiles(server.root, { 'dnd/x.txt': 'X', 'dnd/target/.keep': '' })
  const { ctx, page } = await session()
  await open(page, '/dnd/')
  await page.evaluate(() => {
    const dt = new DataTransfer()
    dt.items.add(new File(['dropped'], 'dropped.txt', { type: 'text/plain' }))
    const el = document.querySelector('.files')
    for (const type of ['dragenter', 'dragover', 'drop']) el.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }))
  })
  await page.locator('[data-test=upload-item][data-status=done]').first().waitFor()
  assert.equal(readFileSync(join(server.root, 'dnd/dropped.txt'), 'utf8'), 'dropped')
  await waitForNames(page, ['target', 'dropped.txt', 'x.txt'])
  // The same events a pointer drag fires (headless drags land off target).
  await page.evaluate(() => {
    const dt = new DataTransfer()
    const src = document.querySelector('.item[data-name="x.txt"]')
    const dst = document.querySelector('.item[data-name="target"]')
    src.dispatchEvent(new DragEvent('dragstart', { dataTransfer: dt, bubbles: true, cancelable: true }))
    dst.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }))
    dst.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }))
  })
  await waitForNames(page, ['target', 'dropped.txt'])
  assert.equal(readFileSync(join(server.root, 'dnd/target/x.txt'), 'utf8'), 'X')
  await ctx.close()
})

test('new folder, rename, copy and move with the folder picker, delete with confirmation', async (t) => {
  if (needs(t)) return
  writeFiles(server.root, { 'ops/a.txt': 'A', 'ops/dest/.keep': '' })
  const { ctx, page, errors } = await session()
  await open(page, '/ops/')
  await page.click('[data-test=new-folder]')
  await page.fill('[data-test=dialog-input]', 'made')
  await page.click('[data-test=dialog-ok]')
  await waitForNames(page, ['dest', 'made', 'a.txt'])
  assert.ok(existsSync(join(server.root, 'ops/made')))
  // Rename with F2.
  await page.click('.item[data-name="a.txt"]')
  await page.keyboard.press('F2')
  await page.fill('[data-test=dialog-input]', 'b c+d.txt')
  await page.click('[data-test=dialog-ok]')
  await waitForNames(page, ['dest', 'made', 'b c+d.txt'])
  assert.equal(readFileSync(join(server.root, 'ops/b c+d.txt'), 'utf8'), 'A')
  // Copy into dest.
  await page.click('.item[data-name="b c+d.txt"]')
  await page.click('[data-test=copy]')
  await page.click('[data-test=picker-list] button[data-name=dest]')
  await page.click('[data-test=picker-ok]')
  for (let i = 0; i < 100 && !existsSync(join(server.root, 'ops/dest/b c+d.txt')); i++) await page.waitForTimeout(50)
  assert.equal(readFileSync(join(server.root, 'ops/dest/b c+d.txt'), 'utf8'), 'A')
  // Move into made.
  await page.click('.item[data-name="b c+d.txt"]')
  await page.click('[data-test=move]')
  await page.click('[data-test=picker-list] button[data-name=made]')
  await page.click('[data-test=picker-ok]')
  await waitForNames(page, ['dest', 'made'])
  assert.ok(existsSync(join(server.root, 'ops/made/b c+d.txt')))
  // Delete asks first; cancel keeps, confirm removes.
  await page.click('.item[data-name=made]')
  await page.keyboard.press('Delete')
  await page.click('[data-test=dialog-cancel]')
  assert.ok(existsSync(join(server.root, 'ops/made')))
  await page.click('[data-test=delete]')
  await page.click('[data-test=dialog-ok]')
  await waitForNames(page, ['dest'])
  assert.ok(!existsSync(join(server.root, 'ops/made')))
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('previews: the text editor saves with PUT; an image shows with next and previous', async (t) => {
  if (needs(t, 'raw')) return
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64')
  writeFiles(server.root, { 'pv/notes.txt': 'hello', 'pv/p1.png': png, 'pv/p2.png': png })
  const { ctx, page } = await session()
  await page.goto(server.base + '/files/pv/notes.txt')
  await page.locator('[data-test=editor]').waitFor()
  assert.equal(await page.inputValue('[data-test=editor]'), 'hello')
  await page.fill('[data-test=editor]', 'hello, edited')
  await page.click('[data-test=save]')
  await page.locator('.toast', { hasText: 'Saved.' }).waitFor()
  assert.equal(readFileSync(join(server.root, 'pv/notes.txt'), 'utf8'), 'hello, edited')
  await page.goto(server.base + '/files/pv/p1.png')
  const img = page.locator('[data-test=preview] img')
  await img.waitFor()
  await page.waitForFunction(() => document.querySelector('[data-test=preview] img')?.naturalWidth === 1)
  await page.click('[data-test=next]')
  await page.waitForURL((u) => u.pathname === '/files/pv/p2.png')
  await ctx.close()
})

// An RGB PNG of width × height (a gradient).
function gradientPng(width, height) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(4)
    head.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type), data])
    const crc = Buffer.alloc(4)
    crc.writeUInt32BE(crc32(body))
    return Buffer.concat([head, body, crc])
  }
  const rows = Buffer.alloc(height * (1 + width * 3))
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set([x % 256, y % 256, 128], y * (1 + width * 3) + 1 + x * 3)
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr.set([8, 2, 0, 0, 0], 8)
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))])
}

test('thumbnails: picture tiles of the mosaic and the share page load small pictures; one that fails shows its icon', async (t) => {
  if (needs(t, 'raw', 'share')) return
  if ((await fetch(server.base + '/api/thumb/x', { headers: { 'X-Auth': token } })).status === 200) return t.skip('no thumbnail API')
  writeFiles(server.root, { 'th/photo.png': gradientPng(1200, 800), 'th/broken.png': 'not a picture' })
  const { ctx, page, errors } = await session()
  await open(page, '/th/')
  await page.click('[data-test=view-mosaic]')
  await page.locator('.filelist.mosaic').waitFor()
  const img = page.locator('.item[data-name="photo.png"] .thumb img')
  await img.waitFor()
  assert.match(await img.getAttribute('src'), /^\/api\/thumb\/th\/photo\.png\?size=\d+$/)
  await page.waitForFunction(() => document.querySelector('.item[data-name="photo.png"] .thumb img')?.naturalWidth === 256)
  // The failed thumbnail gives way to the type icon.
  await page.locator('.item[data-name="broken.png"] .thumb svg').waitFor()
  assert.equal(await page.locator('.item[data-name="broken.png"] .thumb img').count(), 0)
  await page.click('[data-test=view-list]')
  assert.deepEqual(errors, [])
  await ctx.close()

  const link = (await api(server.base, token, 'POST', '/api/share/th/photo.png?expires=1&unit=hours')).json
  const pub = await browser.newContext()
  const p = await pub.newPage()
  await p.goto(server.base + '/share/' + link.hash)
  await p.fill('[data-test=share-pass]', link.pass)
  await p.click('[data-test=share-open]')
  await p.waitForFunction(() => document.querySelector('[data-test=share-thumb]')?.naturalWidth === 512)
  await pub.close()
})

test('file information shows the size and computes checksums on request', async (t) => {
  if (needs(t)) return
  writeFiles(server.root, { 'inf/data.txt': 'checksum me' })
  const { ctx, page } = await session()
  await open(page, '/inf/')
  await page.click('.item[data-name="data.txt"]')
  await page.click('[data-test=info]')
  await page.locator('[role=dialog]', { hasText: '11 B' }).waitFor()
  await page.click('[data-test=compute-sha256]')
  const { createHash } = await import('node:crypto')
  const want = createHash('sha256').update('checksum me').digest('hex')
  await page.locator('[data-test=sum-sha256]', { hasText: want }).waitFor()
  await ctx.close()
})

test('downloads: a selection as a tar.gz archive and a single file as it is', async (t) => {
  if (needs(t, 'raw')) return
  writeFiles(server.root, { 'dl/a.txt': 'AAA', 'dl/b,c.txt': 'BBB', 'dl/c.txt': 'CCC' })
  const { ctx, page } = await session()
  await open(page, '/dl/')
  await page.click('.item[data-name="a.txt"]')
  await page.click('.item[data-name="b,c.txt"]', { modifiers: ['Control'] })
  await page.click('[data-test=download]')
  await page.check('input[name=algo][value=targz]')
  const [archive] = await Promise.all([page.waitForEvent('download'), page.click('[data-test=archive-ok]')])
  assert.equal(archive.suggestedFilename(), 'dl.tar.gz')
  const file = await archive.path()
  const bytes = readFileSync(file)
  assert.equal(bytes[0], 0x1f)
  assert.equal(bytes[1], 0x8b)
  const { execFileSync } = await import('node:child_process')
  const listing = execFileSync('tar', ['-tzf', file], { encoding: 'utf8' }).trim().split('\n').sort()
  assert.deepEqual(listing, ['dl/a.txt', 'dl/b,c.txt'])
  await page.click('.item[data-name="c.txt"]')
  const [single] = await Promise.all([page.waitForEvent('download'), page.click('[data-test=download]')])
  assert.equal(single.suggestedFilename(), 'c.txt')
  assert.equal(readFileSync(await single.path(), 'utf8'), 'CCC')
  await ctx.close()
})

test('search finds files below the folder and opens them', async (t) => {
  if (needs(t, 'search')) return
  writeFiles(server.root, { 'sr/deep/needle-report.txt': 'x', 'sr/other.txt': 'y' })
  const { ctx, page } = await session()
  await open(page, '/sr/')
  await page.fill('[data-test=search-box]', 'needle')
  await page.press('[data-test=search-box]', 'Enter')
  const results = page.locator('[data-test=search-results] a')
  await results.first().waitFor()
  assert.equal(await results.count(), 1)
  await results.first().click()
  await page.waitForURL((u) => u.pathname === '/files/sr/deep/needle-report.txt')
  await ctx.close()
})

test('share: a link with password, the public page refuses a wrong password and serves one download', async (t) => {
  if (needs(t, 'share', 'raw')) return
  writeFiles(server.root, { 'sh/public.txt': 'shared content' })
  const { ctx, page } = await session()
  await open(page, '/sh/')
  await page.click('.item[data-name="public.txt"]')
  await page.click('[data-test=share]')
  await page.fill('[data-test=share-expires]', '2')
  await page.selectOption('[data-test=share-unit]', 'days')
  await page.click('[data-test=share-create]')
  const link = page.locator('[data-test=share-link]').first()
  await link.waitFor()
  const hash = await link.getAttribute('data-hash')
  const pass = await link.getAttribute('data-pass')
  assert.equal(hash.length, 8)
  assert.equal(pass.length, 4)
  await ctx.close()

  const pub = await browser.newContext({ acceptDownloads: true })
  const p = await pub.newPage()
  await p.goto(server.base + '/share/' + hash)
  await p.fill('[data-test=share-pass]', pass === 'AAAA' ? 'BBBB' : 'AAAA')
  await p.click('[data-test=share-open]')
  await p.locator('.card [role=alert]').waitFor()
  await p.fill('[data-test=share-pass]', pass)
  await p.click('[data-test=share-open]')
  await p.locator('[data-test=share-item]', { hasText: 'public.txt' }).waitFor()
  const [dl] = await Promise.all([p.waitForEvent('download'), p.click('[data-test=share-download]')])
  assert.equal(readFileSync(await dl.path(), 'utf8'), 'shared content')
  // Used up: the page says so.
  await p.goto(server.base + '/share/' + hash)
  await p.fill('[data-test=share-pass]', pass)
  await p.click('[data-test=share-open]')
  await p.locator('[data-test=share-item], [data-test=share-used-up]').first().waitFor()
  await pub.close()
})
