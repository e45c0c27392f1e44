// Browser tests of the administrator's pages: the global settings in titled
// sections with a line of help each, in both languages, and the service
// page's WebDAV addresses for each desktop with their copy buttons.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startServer, launch, apiToken, api, hasApi, newSession } from './harness.mjs'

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

const setLocale = (locale) => api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['locale'], data: { id: 1, locale } })

test('the default sort field shows the one new users get when none is stored', async () => {
  const stored = (await api(server.base, token, 'GET', '/api/settings')).json.defaults.sorting
  assert.equal(stored?.by ?? '', '') // a fresh server stores none (runs before any save)
  const { ctx, page, errors } = await newSession(browser, server.base, { width: 1366, height: 800 })
  await page.goto(server.base + '/settings/global')
  const sort = page.locator('[data-test=default-sort]')
  await sort.waitFor()
  assert.equal(await sort.inputValue(), 'name')
  assert.deepEqual(errors, [])
  await ctx.close()
})

for (const [locale, width, height, titles] of [
  ['en', 1366, 800, ['New users', 'Rules for all users', 'Commands', 'Hook commands (one per line)']],
  ['zh-cn', 390, 844, ['新用户', '所有用户的规则', '命令', '钩子命令（每行一条）']],
]) {
  test(`global settings come in titled sections with one line of help each (${locale}, ${width} px)`, async () => {
    await setLocale(locale)
    const { ctx, page, errors } = await newSession(browser, server.base, { width, height })
    await page.goto(server.base + '/settings/global')
    const sections = page.locator('[data-test=settings-section]')
    await sections.first().waitFor()
    const got = await sections.evaluateAll((els) => els.map((s) => ({
      title: s.querySelector('h2')?.textContent.trim(),
      named: s.getAttribute('aria-labelledby') === s.querySelector('h2')?.id,
      help: s.querySelector('h2 + p')?.textContent.trim() ?? '',
    })))
    assert.deepEqual(got.map((s) => s.title), titles)
    for (const s of got) {
      assert.ok(s.named, s.title)
      assert.ok(s.help.length > 10 && !/^settings\.\w+$/.test(s.help), s.help)
    }
    // Every field sits in a section, and the whole form still saves.
    assert.equal(await page.locator('[data-test=settings-form] > :not([data-test=settings-section]):not([data-test=settings-save])').count(), 0)
    await page.check('[data-test=create-user-dir]')
    await page.click('[data-test=settings-save]')
    for (let i = 0; i < 50 && !(await api(server.base, token, 'GET', '/api/settings')).json.createUserDir; i++) await page.waitForTimeout(50)
    assert.equal((await api(server.base, token, 'GET', '/api/settings')).json.createUserDir, true)
    await page.uncheck('[data-test=create-user-dir]')
    await page.click('[data-test=settings-save]')
    assert.deepEqual(errors, [])
    await ctx.close()
    await setLocale('en')
  })
}

for (const [width, height] of [[1366, 800], [390, 844]]) {
  test(`the service page gives the WebDAV address for Windows, macOS and Linux, each with a copy button (${width} px)`, async (t) => {
    if (!(await hasApi(server.base, token, '/api/sync-settings'))) return t.skip('this server is no basic file service')
    const { ctx, page, errors } = await newSession(browser, server.base, { width, height })
    await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base })
    await page.goto(server.base + '/service')
    await page.locator('[data-test=webdav-clients]').waitFor()
    const host = new URL(server.base).host
    const want = { windows: `http://${host}/sync`, macos: `http://${host}/sync`, linux: `dav://${host}/sync` }
    for (const [key, address] of Object.entries(want)) {
      const row = page.locator(`[data-test=dav-${key}]`)
      assert.equal((await row.locator('[data-test=webdav-address]').textContent()).trim(), address)
      await row.locator('[data-test=dav-copy]').click()
      await page.waitForFunction((a) => navigator.clipboard.readText().then((x) => x === a), address)
      const button = row.locator('[data-test=dav-copy]')
      assert.ok((await button.getAttribute('aria-label')).length > 4)
      const box = await button.boundingBox()
      assert.ok(box.x + box.width <= width, `the copy button of ${key} is on the screen`)
    }
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth))
    assert.deepEqual(errors, [])
    await ctx.close()
  })
}
