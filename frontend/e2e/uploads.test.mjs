// Browser tests of uploads around the files page: the panel stays in view on
// every page while uploads run, leaving the page asks first, a picked folder
// brings its empty sub-folders, and the mosaic can turn its sort order round.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { startServer, launch, apiToken, api, writeFiles, newSession, openFolder, listedNames, waitFor } from './harness.mjs'

let server
let browser
let token

before(async () => {
  server = await startServer()
  token = await apiToken(server.base)
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['locale', 'viewMode', 'sorting'], data: { id: 1, locale: 'en', viewMode: 'list', sorting: { by: 'name', asc: false } } })
  writeFiles(server.root, { 'up/.keep': '' })
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

// Holds every upload request until release() is called.
async function holdUploads(page) {
  let release
  const gate = new Promise((r) => (release = r))
  await page.route((u) => u.pathname.startsWith('/api/resources/'), async (route) => {
    if (route.request().method() === 'POST') await gate
    await route.continue()
  })
  return release
}

test('the upload panel stays on screen on other pages while uploads run, and leaving asks first', async () => {
  for (const [width, height] of [[1366, 800], [390, 844]]) {
    const { ctx, page, errors } = await newSession(browser, server.base, { width, height })
    await openFolder(page, server.base, '/up/')
    const release = await holdUploads(page)
    await page.setInputFiles('[data-test=upload-input]', [{ name: `held-${width}.txt`, mimeType: 'text/plain', buffer: Buffer.from('held') }])
    await page.locator('[data-test=upload-item][data-status=uploading]').waitFor()
    // Another page of the application, reached through the menu.
    if (width < 720) await page.click('.menu-btn')
    await page.click('nav.sidebar a[href="/settings/profile"]')
    await page.waitForURL((u) => u.pathname === '/settings/profile')
    await page.locator('[data-test=upload-panel] [data-test=upload-item][data-status=uploading]').waitFor({ timeout: 3000 })
    // Closing the tab asks; declined, the page and its upload stay.
    let asked = ''
    page.once('dialog', (d) => { asked = d.type(); void d.dismiss() })
    await page.close({ runBeforeUnload: true })
    await waitFor(async () => asked !== '', 'the leave question')
    assert.equal(asked, 'beforeunload')
    assert.equal(page.isClosed(), false)
    release()
    await page.locator('[data-test=upload-item][data-status=done]').waitFor()
    assert.equal(readFileSync(join(server.root, `up/held-${width}.txt`), 'utf8'), 'held')
    // Nothing runs: leaving does not ask.
    let askedAgain = false
    page.once('dialog', (d) => { askedAgain = true; void d.accept() })
    await page.close({ runBeforeUnload: true })
    await waitFor(async () => page.isClosed(), 'the page to close')
    assert.equal(askedAgain, false)
    assert.deepEqual(errors, [])
    await ctx.close()
  }
})

test('"Upload folder" creates the empty sub-folders of the picked folder too', async () => {
  const { ctx, page, errors } = await newSession(browser, server.base)
  // The browser's folder picker, answered with a small tree.
  await page.addInitScript(() => {
    const file = (name, text) => ({ kind: 'file', name, getFile: async () => new File([text], name) })
    const dir = (name, children) => ({ kind: 'directory', name, async *values() { yield* children } })
    window.showDirectoryPicker = async () => dir('picked', [file('a.txt', 'A'), dir('empty', []), dir('sub', [dir('deeper', []), file('b.txt', 'B')])])
  })
  await openFolder(page, server.base, '/up/')
  await page.click('[data-test=upload-folder]')
  await waitFor(async () => existsSync(join(server.root, 'up/picked/sub/b.txt')), 'the files')
  assert.equal(readFileSync(join(server.root, 'up/picked/a.txt'), 'utf8'), 'A')
  assert.ok(statSync(join(server.root, 'up/picked/empty')).isDirectory())
  assert.ok(statSync(join(server.root, 'up/picked/sub/deeper')).isDirectory())
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('the mosaic turns its sort order round and stores it', async () => {
  writeFiles(server.root, { 'ms/a.txt': 'a', 'ms/b.txt': 'b', 'ms/c.txt': 'c' })
  const { ctx, page } = await newSession(browser, server.base, { width: 390, height: 844 })
  await openFolder(page, server.base, '/ms/')
  await page.click('[data-test=view-mosaic]')
  await page.locator('.filelist.mosaic').waitFor()
  assert.deepEqual(await listedNames(page), ['a.txt', 'b.txt', 'c.txt'])
  await page.click('[data-test=sort-direction]')
  await waitFor(async () => JSON.stringify(await listedNames(page)) === JSON.stringify(['c.txt', 'b.txt', 'a.txt']), 'the order from high to low')
  await waitFor(async () => (await api(server.base, token, 'GET', '/api/users/1')).json.sorting.asc === true, 'the stored sorting')
  await page.click('[data-test=view-list]')
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['sorting'], data: { id: 1, sorting: { by: 'name', asc: false } } })
  await ctx.close()
})
