// Browser tests of what the application says: failures as sentences that
// name the cause, counts in the plural rules of each language, and pages that
// keep working around the edges (signing out, going up, images that fail).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { startServer, launch, apiToken, api, writeFiles, newSession, openFolder, signIn } from './harness.mjs'

let server
let browser
let token

before(async () => {
  server = await startServer()
  token = await apiToken(server.base)
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['locale', 'viewMode', 'sorting'], data: { id: 1, locale: 'en', viewMode: 'list', sorting: { by: 'name', asc: false } } })
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const toast = (page, text) => page.locator('.toast.error', { hasText: text })

test('a taken user name is named as taken', async () => {
  const { ctx, page } = await newSession(browser, server.base)
  await page.goto(server.base + '/settings/users/new')
  await page.fill('[data-test=user-name]', 'admin')
  await page.fill('[data-test=user-password]', 'x-pass-1')
  await page.click('[data-test=user-save]')
  await toast(page, 'The user name "admin" is taken').waitFor({ timeout: 5000 })
  await ctx.close()
})

test('an open tab of a user who has been deleted says so and returns to the sign-in page', async () => {
  const created = await api(server.base, token, 'POST', '/api/users', {
    what: 'user', which: [],
    data: { username: 'leaving', password: 'leaving-pass-1', scope: '.', locale: 'en', perm: { create: true, rename: true, modify: true, delete: true, share: true, download: true }, rules: [], commands: [] },
  })
  assert.equal(created.status, 201)
  const users = (await api(server.base, token, 'GET', '/api/users')).json
  const id = users.find((u) => u.username === 'leaving').id
  writeFiles(server.root, { 'gone/a.txt': 'a' })
  const { ctx, page, errors } = await newSession(browser, server.base, { username: 'leaving', password: 'leaving-pass-1' })
  await openFolder(page, server.base, '/gone/')
  assert.equal((await api(server.base, token, 'DELETE', `/api/users/${id}`)).status, 200)
  await page.click('[data-test=new-folder]')
  await page.fill('[data-test=dialog-input]', 'x')
  await page.click('[data-test=dialog-ok]')
  await toast(page, 'Your account no longer exists').waitFor({ timeout: 5000 })
  await page.waitForURL((u) => u.pathname === '/login')
  assert.equal(await page.locator('.toast', { hasText: 'could not complete' }).count(), 0)
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('a new folder with a taken name and a copy of a folder into itself are refused with the reason', async () => {
  writeFiles(server.root, { 'nf/box/inner.txt': 'i', 'nf/file.txt': 'f' })
  const { ctx, page, errors } = await newSession(browser, server.base)
  await openFolder(page, server.base, '/nf/')
  for (const name of ['box', 'file.txt']) {
    await page.click('[data-test=new-folder]')
    await page.fill('[data-test=dialog-input]', name)
    await page.click('[data-test=dialog-ok]')
    await toast(page, `"${name}" exists already here`).waitFor({ timeout: 5000 })
  }
  await page.click('.item[data-name="box"]')
  await page.click('[data-test=copy]')
  await page.click('[data-test=picker-list] button[data-name=box]')
  await page.locator('[data-test=picker-list] button[data-name=box]').waitFor({ state: 'detached' })
  await page.click('[data-test=picker-ok]')
  await toast(page, '"box" cannot be copied or moved into itself').waitFor({ timeout: 5000 })
  assert.ok(!existsSync(join(server.root, 'nf/box/box')))
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('Backspace from a top folder goes to the top folder', async () => {
  writeFiles(server.root, { 'Projects/p.txt': 'p' })
  const { ctx, page, errors } = await newSession(browser, server.base, { width: 390, height: 844 })
  await openFolder(page, server.base, '/Projects/')
  await page.focus('[data-test=file-list]')
  await page.keyboard.press('Backspace')
  await page.waitForURL((u) => u.pathname !== '/files/Projects/')
  assert.equal(new URL(page.url()).pathname, '/files/')
  await page.locator('.item[data-name="Projects"]').waitFor()
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('signing out from the files page throws nothing', async () => {
  writeFiles(server.root, { 'Projects/p.txt': 'p' })
  for (const path of ['/Projects/', '/Projects/p.txt']) {
    const { ctx, page, errors } = await newSession(browser, server.base)
    // Vue reports a failed render on the console, not as an uncaught error.
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()) })
    await page.goto(server.base + '/files' + path)
    await page.locator('[data-test=file-list], [data-test=editor]').first().waitFor()
    await page.click('[data-test=sign-out]')
    await page.waitForURL((u) => u.pathname === '/login')
    await page.waitForTimeout(300)
    assert.deepEqual(errors, [], `signing out from ${path}`)
    await ctx.close()
  }
})

test('counts follow the plural rules of English and Chinese', async () => {
  writeFiles(server.root, { 'pl/one/.keep': '', 'pl/only.txt': 'x', 'pl2/a/.keep': '', 'pl2/b/.keep': '', 'pl2/x.txt': '', 'pl2/y.txt': '' })
  const { ctx, page } = await newSession(browser, server.base)
  await openFolder(page, server.base, '/pl/')
  assert.equal((await page.locator('.status').textContent()).trim(), '1 folder · 1 file')
  await page.click('.item[data-name="only.txt"]')
  await page.click('[data-test=delete]')
  assert.match(await page.locator('[role=dialog]').textContent(), /Delete 1 item\? This cannot be undone\./)
  await page.click('[data-test=dialog-cancel]')
  await openFolder(page, server.base, '/pl2/')
  assert.equal((await page.locator('.status').textContent()).trim(), '2 folders · 2 files')
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['locale'], data: { id: 1, locale: 'zh-cn' } })
  await ctx.close()
  const zh = await newSession(browser, server.base)
  await openFolder(zh.page, server.base, '/pl/')
  assert.equal((await zh.page.locator('.status').textContent()).trim(), '1 个文件夹 · 1 个文件')
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['locale'], data: { id: 1, locale: 'en' } })
  await zh.ctx.close()
})

test('an image that cannot be decoded shows its type icon in the mosaic, not a blank tile', async () => {
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64')
  writeFiles(server.root, { 'img/good.png': png, 'img/bad.png': 'this is not a picture' })
  const { ctx, page } = await newSession(browser, server.base, { width: 390, height: 844 })
  await openFolder(page, server.base, '/img/')
  await page.click('[data-test=view-mosaic]')
  await page.locator('.item[data-name="good.png"] img').waitFor()
  await page.waitForFunction(() => document.querySelector('.item[data-name="good.png"] img')?.naturalWidth === 1)
  await page.locator('.item[data-name="bad.png"] .thumb svg').waitFor({ timeout: 5000 })
  assert.equal(await page.locator('.item[data-name="bad.png"] img').count(), 0)
  await page.click('[data-test=view-list]')
  await ctx.close()
})

test('user administration: the scope field explains itself, shows the folder it resolves to and warns when that is missing', async () => {
  const { ctx, page } = await newSession(browser, server.base)
  const serve = '/' + (await api(server.base, token, 'GET', '/api/serve-path')).json.join('/')
  await page.goto(server.base + '/settings/users/new')
  await page.locator('[data-test=user-scope]').waitFor()
  assert.match(await page.locator('#scope-help').textContent(), /begins with "\/" is a folder of the whole machine/)
  await page.fill('[data-test=user-scope]', '/Nowhere')
  await page.locator('[data-test=scope-machine]').waitFor({ timeout: 5000 })
  assert.match(await page.locator('[data-test=scope-machine]').textContent(), /write "\.\/Nowhere"/)
  assert.equal(await page.locator('[data-test=scope-resolved] code').textContent(), '/Nowhere')
  await page.fill('[data-test=user-scope]', './Nowhere')
  await page.locator('[data-test=scope-missing]').waitFor({ timeout: 5000 })
  assert.equal(await page.locator('[data-test=scope-machine]').count(), 0)
  assert.equal(await page.locator('[data-test=scope-resolved] code').textContent(), (serve === '/' ? '' : serve) + '/Nowhere')
  mkdirSync(join(server.root, 'Somewhere'), { recursive: true })
  await page.fill('[data-test=user-scope]', './Somewhere')
  await page.locator('[data-test=scope-resolved] code', { hasText: 'Somewhere' }).waitFor()
  await page.waitForTimeout(600)
  assert.equal(await page.locator('[data-test=scope-missing]').count(), 0)
  await ctx.close()
})
