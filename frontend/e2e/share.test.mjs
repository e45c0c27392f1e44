// Browser tests of the public page of a share link: it says how many
// downloads the link serves, and a used-up link says so instead of saving
// the application's page as a download.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { startServer, launch, apiToken, api, writeFiles } from './harness.mjs'

let server
let browser
let token

before(async () => {
  server = await startServer()
  token = await apiToken(server.base)
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36'

async function visit(hash, pass, { width = 1366, height = 800, locale = 'en-GB', userAgent } = {}) {
  const ctx = await browser.newContext({ acceptDownloads: true, viewport: { width, height }, locale, userAgent })
  const page = await ctx.newPage()
  const downloads = []
  page.on('download', (d) => downloads.push(d))
  await page.goto(server.base + '/share/' + hash)
  await page.fill('[data-test=share-pass]', pass)
  await page.click('[data-test=share-open]')
  await page.locator('[data-test=share-item]').waitFor()
  return { ctx, page, downloads }
}

test('a visitor who comes back to a used link gets "used up", not the application page saved as a file', async () => {
  writeFiles(server.root, { 'sh/used.txt': 'used body' })
  const link = (await api(server.base, token, 'POST', '/api/share/sh/used.txt?expires=1&unit=days')).json
  // The one download, taken earlier.
  const first = await fetch(`${server.base}/api/public/dl/${link.hash}?pass=${link.pass}`)
  assert.equal(await first.text(), 'used body')
  const { ctx, page, downloads } = await visit(link.hash, link.pass)
  await page.click('[data-test=share-download]')
  await page.locator('[data-test=share-used-up]').waitFor({ timeout: 5000 })
  assert.match(await page.locator('[data-test=share-used-up]').textContent(), /used up/)
  await page.waitForTimeout(500)
  assert.deepEqual(downloads.map((d) => d.suggestedFilename()), [])
  assert.equal(await page.locator('[data-test=share-download]').count(), 0)
  await ctx.close()
})

test('the page says before the download that the link serves one, and that it is used up after it', async () => {
  writeFiles(server.root, { 'sh/report.txt': 'report body' })
  const link = (await api(server.base, token, 'POST', '/api/share/sh/report.txt?expires=1&unit=days')).json
  const { ctx, page } = await visit(link.hash, link.pass, { width: 390, height: 844 })
  assert.equal((await page.locator('[data-test=share-serves]').textContent()).trim(), 'This link serves 1 download. After it, the link stops working.')
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('[data-test=share-download]')])
  assert.equal(readFileSync(await dl.path(), 'utf8'), 'report body')
  await page.locator('[data-test=share-used-up]').waitFor()
  await ctx.close()
})

test('an Android visitor is told of two downloads, in Chinese when the browser asks for it', async () => {
  writeFiles(server.root, { 'sh/two.txt': 'two' })
  const link = (await api(server.base, token, 'POST', '/api/share/sh/two.txt?expires=1&unit=days')).json
  const { ctx, page } = await visit(link.hash, link.pass, { width: 390, height: 844, locale: 'zh-CN', userAgent: ANDROID })
  assert.equal((await page.locator('[data-test=share-serves]').textContent()).trim(), '此链接还可下载 2 次，之后即失效。')
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('[data-test=share-download]')])
  assert.equal(readFileSync(await dl.path(), 'utf8'), 'two')
  await page.locator('[data-test=share-serves]', { hasText: '1 次' }).waitFor()
  await ctx.close()
})
