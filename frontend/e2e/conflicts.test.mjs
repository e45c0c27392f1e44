// Browser tests of names that clash: the server replaces what is at a
// destination, so renames, copies, moves and uploads must ask first.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, existsSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { startServer, launch, apiToken, api, writeFiles, newSession, openFolder, listedNames, waitFor } from './harness.mjs'

let server
let browser

before(async () => {
  server = await startServer()
  const token = await apiToken(server.base)
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['sorting', 'locale'], data: { id: 1, locale: 'en', sorting: { by: 'name', asc: false } } })
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const read = (p) => readFileSync(join(server.root, p), 'utf8')
const conflict = (page) => page.locator('[role=dialog]', { has: page.locator('[data-test=conflict-message]') })

async function rename(page, from, to) {
  await page.click(`.item[data-name="${from}"]`)
  await page.keyboard.press('F2')
  await page.fill('[data-test=dialog-input]', to)
  await page.click('[data-test=dialog-ok]')
}

test('rename onto an existing name asks: skip keeps both files, keep both picks a free name, replace replaces', async () => {
  writeFiles(server.root, { 'rn/alpha.txt': 'A', 'rn/beta.txt': 'B', 'rn/beta (1).txt': 'B1' })
  const { ctx, page, errors } = await newSession(browser, server.base)
  await openFolder(page, server.base, '/rn/')
  await rename(page, 'alpha.txt', 'beta.txt')
  await conflict(page).waitFor({ timeout: 5000 })
  assert.match(await conflict(page).textContent(), /"beta\.txt" exists already/)
  await page.click('[data-test=conflict-skip]')
  await conflict(page).waitFor({ state: 'detached' })
  assert.equal(read('rn/beta.txt'), 'B')
  assert.equal(read('rn/alpha.txt'), 'A')

  await rename(page, 'alpha.txt', 'beta.txt')
  await page.click('[data-test=conflict-keep]')
  await waitFor(async () => existsSync(join(server.root, 'rn/beta (2).txt')), 'beta (2).txt')
  assert.equal(read('rn/beta (2).txt'), 'A')
  assert.equal(read('rn/beta.txt'), 'B')
  assert.equal(read('rn/beta (1).txt'), 'B1')

  await rename(page, 'beta (2).txt', 'beta.txt')
  await page.click('[data-test=conflict-replace]')
  await waitFor(async () => !existsSync(join(server.root, 'rn/beta (2).txt')), 'the replacement')
  assert.equal(read('rn/beta.txt'), 'A')
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('copy and move into a folder that holds the same names ask once with "apply to all"', async () => {
  writeFiles(server.root, { 'cp/a.txt': 'new a', 'cp/b.txt': 'new b', 'cp/c.txt': 'new c', 'cp/dest/a.txt': 'old a', 'cp/dest/b.txt': 'old b' })
  const { ctx, page, errors } = await newSession(browser, server.base)
  await openFolder(page, server.base, '/cp/')
  await page.click('.item[data-name="a.txt"]')
  await page.click('.item[data-name="c.txt"]', { modifiers: ['Shift'] })
  await page.click('[data-test=copy]')
  await page.click('[data-test=picker-list] button[data-name=dest]')
  await page.click('[data-test=picker-ok]')
  await conflict(page).waitFor({ timeout: 5000 })
  assert.match(await conflict(page).textContent(), /"a\.txt"/)
  await page.check('[data-test=conflict-all]')
  await page.click('[data-test=conflict-keep]')
  await waitFor(async () => existsSync(join(server.root, 'cp/dest/c.txt')), 'the copy')
  assert.deepEqual(readdirSync(join(server.root, 'cp/dest')).sort(), ['a (1).txt', 'a.txt', 'b (1).txt', 'b.txt', 'c.txt'])
  assert.equal(read('cp/dest/a.txt'), 'old a')
  assert.equal(read('cp/dest/a (1).txt'), 'new a')

  // Move: the first clash skipped, the next replaced.
  await page.click('.item[data-name="a.txt"]')
  await page.click('.item[data-name="b.txt"]', { modifiers: ['Control'] })
  await page.click('[data-test=move]')
  await page.click('[data-test=picker-list] button[data-name=dest]')
  await page.click('[data-test=picker-ok]')
  await conflict(page).waitFor()
  await page.click('[data-test=conflict-skip]')
  await page.locator('[data-test=conflict-message]', { hasText: 'b.txt' }).waitFor()
  assert.equal(await page.locator('[data-test=conflict-all]').count(), 0, 'one clash left: nothing to apply to all')
  await page.click('[data-test=conflict-replace]')
  await waitFor(async () => JSON.stringify(await listedNames(page)) === JSON.stringify(['dest', 'a.txt', 'c.txt']), 'the move')
  assert.equal(read('cp/dest/a.txt'), 'old a')
  assert.equal(read('cp/dest/b.txt'), 'new b')
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('an upload of a name that exists asks before sending the body, and Replace sends it once', async () => {
  writeFiles(server.root, { 'up/one.txt': 'first', 'up/sub/two.txt': 'two' })
  const { ctx, page, errors } = await newSession(browser, server.base)
  await openFolder(page, server.base, '/up/')
  const posts = []
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/resources/')) posts.push(r.url()) })
  await page.setInputFiles('[data-test=upload-input]', [
    { name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('second') },
    { name: 'three.txt', mimeType: 'text/plain', buffer: Buffer.from('three') },
  ])
  await page.locator('[role=dialog]', { hasText: 'one.txt' }).waitFor()
  await waitFor(async () => existsSync(join(server.root, 'up/three.txt')), 'the new file')
  assert.deepEqual(posts.map((u) => new URL(u).pathname), ['/api/resources/up/three.txt'], 'nothing sent for the existing name before the answer')
  assert.equal(await page.locator('[data-test=upload-item][data-status=asking]').count(), 1)
  await page.click('[data-test=dialog-override]')
  await page.locator('[data-test=upload-item][data-status=done]').nth(1).waitFor()
  assert.equal(read('up/one.txt'), 'second')
  assert.deepEqual(posts.map((u) => new URL(u).pathname + new URL(u).search), ['/api/resources/up/three.txt', '/api/resources/up/one.txt?override=true'])
  // Skipped: nothing sent at all.
  posts.length = 0
  await page.setInputFiles('[data-test=upload-input]', [{ name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('third') }])
  await page.click('[data-test=dialog-skip]')
  await page.locator('[data-test=upload-item][data-status=skipped]').first().waitFor()
  assert.deepEqual(posts, [])
  assert.equal(read('up/one.txt'), 'second')
  assert.deepEqual(errors, [])
  await ctx.close()
})
