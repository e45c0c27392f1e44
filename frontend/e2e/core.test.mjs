// Browser tests of what every server offers: delivery of the front end,
// sign-in and sign-out, the profile, user administration, global settings
// and the command console.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startServer, launch, signIn, apiToken, api, hasApi, PASSWORD } from './harness.mjs'

let server
let browser

before(async () => {
  server = await startServer()
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

async function newPage(opts = {}) {
  const ctx = await browser.newContext(opts)
  const page = await ctx.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  return { ctx, page, errors }
}

test('index and assets are delivered with the template values filled in', async () => {
  const r = await fetch(server.base + '/files/some/dir')
  assert.equal(r.status, 200)
  const html = await r.text()
  assert.ok(!html.includes('[{['), 'no template action is left in the page')
  assert.match(html, /"StaticURL": "\/static"/)
  const scripts = [...html.matchAll(/(?:src|href)="(\/static\/[^"]+)"/g)].map((m) => m[1])
  assert.ok(scripts.some((s) => s.endsWith('.js')) && scripts.some((s) => s.endsWith('.css')))
  for (const s of scripts) {
    const a = await fetch(server.base + s)
    assert.equal(a.status, 200, s)
    const body = await a.text()
    assert.ok(!body.includes('[{['), `${s} has no template action left`)
    if (s.endsWith('.js')) assert.equal(a.headers.get('content-type'), 'application/javascript; charset=utf-8')
    if (s.endsWith('.svg')) assert.match(a.headers.get('content-type'), /image\/svg/)
  }
  // Lazily loaded chunks are addressed below the static path as well.
  const main = await (await fetch(server.base + scripts.find((s) => s.endsWith('.js')))).text()
  assert.match(main, /"\/static\/assets\/Preview-[\w-]+\.js"/)
})

test('sign-in: a wrong password is refused with a message, the right one opens the files', async () => {
  const { ctx, page, errors } = await newPage()
  await page.goto(server.base + '/files/')
  await page.waitForURL(/\/login/)
  await page.fill('input[name=username]', 'admin')
  await page.fill('input[name=password]', 'wrong')
  await page.click('button[type=submit]')
  const alert = page.locator('.login [role=alert]')
  await alert.waitFor()
  assert.match(await alert.textContent(), /Wrong user name or password|用户名或密码错误/)
  await page.fill('input[name=password]', PASSWORD)
  await page.click('button[type=submit]')
  await page.waitForURL((u) => u.pathname.startsWith('/files/'))
  // The token is kept for this tab and sent as a strict same-site cookie for plain links.
  const cookies = await ctx.cookies()
  const auth = cookies.find((c) => c.name === 'auth')
  assert.ok(auth && auth.value.split('.').length === 3)
  assert.equal(auth.sameSite, 'Strict')
  assert.equal(auth.path, '/')
  assert.ok(!page.url().includes(auth.value), 'the token never appears in the URL')
  // The admin's locale is English.
  await page.locator('[data-test=sign-out]').waitFor()
  assert.equal((await page.locator('[data-test=sign-out]').textContent()).trim(), 'Sign out')
  await page.click('[data-test=sign-out]')
  await page.waitForURL(/\/login/)
  assert.equal((await ctx.cookies()).find((c) => c.name === 'auth'), undefined)
  assert.equal(await page.evaluate(() => localStorage.getItem('corvelle.token')), null)
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('the sign-in page speaks the browser\'s language', async () => {
  for (const [locale, label] of [['en-US', 'Sign in'], ['zh-CN', '登录']]) {
    const { ctx, page } = await newPage({ locale })
    await page.goto(server.base + '/login')
    assert.equal((await page.locator('button[type=submit]').textContent()).trim(), label)
    await ctx.close()
  }
})

test('a page opened without a session returns to it after sign-in', async () => {
  const { ctx, page } = await newPage()
  await page.goto(server.base + '/settings/profile')
  await page.waitForURL(/\/login\?redirect=/)
  await page.fill('input[name=username]', 'admin')
  await page.fill('input[name=password]', PASSWORD)
  await page.click('button[type=submit]')
  await page.waitForURL(/\/settings\/profile$/)
  await ctx.close()
})

test('a session survives a reload and the token is renewed with a later expiry', async () => {
  const { ctx, page } = await newPage()
  await signIn(page, server.base)
  const first = await page.evaluate(() => localStorage.getItem('corvelle.token'))
  await page.reload()
  await page.locator('[data-test=sign-out]').waitFor()
  assert.match(page.url(), /\/files\//)
  // Tokens carry whole seconds: wait so the renewed one differs.
  await page.waitForTimeout(1100)
  // Saving the profile renews the token (its claims carry the locale and view mode).
  await page.goto(server.base + '/settings/profile')
  await page.click('[data-test=profile-save]')
  await page.waitForFunction((old) => localStorage.getItem('corvelle.token') !== old, first)
  const exp = (t) => JSON.parse(Buffer.from(t.split('.')[1], 'base64url').toString()).exp
  const second = await page.evaluate(() => localStorage.getItem('corvelle.token'))
  assert.ok(exp(second) > exp(first))
  await ctx.close()
})

test('the token is renewed by itself shortly before it expires', async () => {
  const { ctx, page } = await newPage()
  await page.clock.install()
  await signIn(page, server.base)
  const first = await page.evaluate(() => localStorage.getItem('corvelle.token'))
  const claims = (t) => JSON.parse(Buffer.from(t.split('.')[1], 'base64url').toString())
  assert.equal(claims(first).exp - claims(first).iat, 7200)
  // Nothing happens well before the end...
  await page.clock.runFor(60 * 60 * 1000)
  assert.equal(await page.evaluate(() => localStorage.getItem('corvelle.token')), first)
  // ...and five minutes before it, a new token replaces the old one (tokens
  // carry whole seconds: let one pass so the new one differs).
  await new Promise((r) => setTimeout(r, 1100))
  await page.clock.runFor(56 * 60 * 1000)
  await page.waitForFunction((old) => localStorage.getItem('corvelle.token') !== old, first)
  const second = await page.evaluate(() => localStorage.getItem('corvelle.token'))
  assert.ok(claims(second).exp > claims(first).exp)
  const cookie = (await ctx.cookies()).find((c) => c.name === 'auth')
  assert.equal(cookie.value, second)
  await ctx.close()
})

test('profile: the language switches the interface and is stored', async () => {
  const { ctx, page } = await newPage()
  await signIn(page, server.base)
  await page.goto(server.base + '/settings/profile')
  await page.selectOption('[data-test=profile-locale]', 'zh-cn')
  await page.click('[data-test=profile-save]')
  await page.locator('[data-test=sign-out]', { hasText: '退出登录' }).waitFor()
  const token = await apiToken(server.base)
  assert.equal((await api(server.base, token, 'GET', '/api/users/1')).json.locale, 'zh-cn')
  await page.selectOption('[data-test=profile-locale]', 'en')
  await page.click('[data-test=profile-save]')
  await page.locator('[data-test=sign-out]', { hasText: 'Sign out' }).waitFor()
  assert.equal((await api(server.base, token, 'GET', '/api/users/1')).json.locale, 'en')
  await ctx.close()
})

test('profile: a password change works, and mismatching entries are refused', async () => {
  const token = await apiToken(server.base)
  const created = await api(server.base, token, 'POST', '/api/users', {
    what: 'user', which: [],
    data: { username: 'carol', password: 'carol-pass-1', scope: '.', locale: 'en', viewMode: 'list', perm: { download: true }, commands: [], rules: [], sorting: { by: 'name', asc: true } },
  })
  assert.equal(created.status, 201)
  const { ctx, page } = await newPage()
  await signIn(page, server.base, 'carol', 'carol-pass-1')
  await page.goto(server.base + '/settings/profile')
  await page.fill('[data-test=pw1]', 'carol-pass-2')
  await page.fill('[data-test=pw2]', 'carol-pass-X')
  await page.click('[data-test=pw-save]')
  await page.locator('text=The passwords do not match.').waitFor()
  await page.fill('[data-test=pw2]', 'carol-pass-2')
  await page.click('[data-test=pw-save]')
  await page.locator('.toast', { hasText: 'Saved.' }).last().waitFor()
  await apiToken(server.base, 'carol', 'carol-pass-2')
  // Not an administrator: no admin pages in the menu, and their URLs lead back to the files.
  assert.equal(await page.locator('.sidebar a[href="/settings/users"]').count(), 0)
  await page.goto(server.base + '/settings/users')
  await page.waitForURL((u) => u.pathname.startsWith('/files/'))
  await ctx.close()
})

test('administration: create, edit and delete a user', async () => {
  const { ctx, page, errors } = await newPage()
  await signIn(page, server.base)
  await page.goto(server.base + '/settings/users')
  await page.click('[data-test=new-user]')
  await page.fill('[data-test=user-name]', 'bob')
  await page.fill('[data-test=user-password]', 'bob-pass-1')
  await page.fill('[data-test=user-scope]', '.')
  await page.check('[data-test=perm-share]')
  await page.uncheck('[data-test=perm-delete]')
  await page.click('[data-test=user-save]')
  await page.waitForURL(/\/settings\/users\/\d+$/)
  const id = Number(page.url().split('/').pop())
  const token = await apiToken(server.base)
  let bob = (await api(server.base, token, 'GET', `/api/users/${id}`)).json
  assert.equal(bob.username, 'bob')
  assert.equal(bob.perm.share, true)
  assert.equal(bob.perm.delete, false)
  // Edit with an empty password: the password stays.
  await page.check('[data-test=perm-execute]')
  await page.click('[data-test=user-save]')
  for (let i = 0; i < 100 && !bob.perm.execute; i++) {
    await page.waitForTimeout(50)
    bob = (await api(server.base, token, 'GET', `/api/users/${id}`)).json
  }
  assert.equal(bob.perm.execute, true)
  await apiToken(server.base, 'bob', 'bob-pass-1')
  // The list shows the user; deleting asks first.
  await page.goto(server.base + '/settings/users')
  await page.locator('tr[data-user=bob]').waitFor()
  await page.click('tr[data-user=bob] a')
  await page.click('[data-test=user-delete]')
  await page.click('[data-test=dialog-ok]')
  await page.waitForURL(/\/settings\/users$/)
  assert.equal((await api(server.base, token, 'GET', `/api/users/${id}`)).status, 404)
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('administration: a taken user name is reported as a sentence, not a status line', async () => {
  const { ctx, page } = await newPage()
  await signIn(page, server.base)
  await page.goto(server.base + '/settings/users/new')
  await page.fill('[data-test=user-name]', 'admin')
  await page.fill('[data-test=user-password]', 'x-pass-1')
  await page.click('[data-test=user-save]')
  const toast = page.locator('.toast.error')
  await toast.waitFor()
  const text = await toast.textContent()
  assert.ok(!/^\d{3} /.test(text) && text.length > 10, text)
  await ctx.close()
})

test('global settings are loaded and saved', async () => {
  const { ctx, page } = await newPage()
  await signIn(page, server.base)
  await page.goto(server.base + '/settings/global')
  await page.locator('[data-test=settings-form]').waitFor()
  await page.check('[data-test=create-user-dir]')
  await page.selectOption('[data-test=default-locale]', 'en')
  await page.fill('[data-test=shell]', 'sh -c')
  await page.click('[data-test=settings-save]')
  await page.locator('.toast', { hasText: 'Saved.' }).last().waitFor()
  const token = await apiToken(server.base)
  const s = (await api(server.base, token, 'GET', '/api/settings')).json
  assert.equal(s.createUserDir, true)
  assert.equal(s.defaults.locale, 'en')
  assert.deepEqual(s.shell, ['sh', '-c'])
  // Put the shell back: the console test runs commands directly.
  s.shell = []
  assert.equal((await api(server.base, token, 'PUT', '/api/settings', s)).status, 200)
  await ctx.close()
})

test('console: a command runs in the chosen folder and its output appears', async () => {
  const { ctx, page } = await newPage()
  await signIn(page, server.base)
  await page.goto(server.base + '/console')
  await page.fill('[data-test=console-input]', 'echo hello from the console')
  await page.press('[data-test=console-input]', 'Enter')
  await page.locator('[data-test=console-output]', { hasText: 'hello from the console' }).waitFor()
  await page.locator('[data-test=console-output] .info', { hasText: 'Finished.' }).waitFor()
  // A command that fails is reported as failed.
  await page.fill('[data-test=console-input]', 'ls /no/such/dir')
  await page.press('[data-test=console-input]', 'Enter')
  await page.locator('[data-test=console-output] .err', { hasText: 'The command failed.' }).waitFor()
  await page.fill('[data-test=console-input]', 'rm -rf /')
  await page.press('[data-test=console-input]', 'Enter')
  await page.locator('[data-test=console-output]', { hasText: 'Command not allowed.' }).waitFor()
  await ctx.close()
})

test('phone width: the menu folds away behind a button', async () => {
  const { ctx, page } = await newPage({ viewport: { width: 375, height: 740 }, hasTouch: true, isMobile: true })
  await signIn(page, server.base)
  const menu = page.locator('.sidebar')
  const box = await menu.boundingBox()
  assert.ok(!box || box.x + box.width <= 1, 'menu is off screen')
  await page.click('.menu-btn')
  await page.waitForTimeout(300)
  const open = await menu.boundingBox()
  assert.ok(open && open.x >= 0)
  const width = await page.evaluate(() => document.documentElement.scrollWidth)
  assert.ok(width <= 375, `no horizontal overflow (${width})`)
  await ctx.close()
})

test('dark theme: the toggle switches and is remembered', async () => {
  const { ctx, page } = await newPage({ colorScheme: 'light' })
  await signIn(page, server.base)
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light')
  await page.click('button[aria-label="Toggle theme"]')
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark')
  await page.reload()
  await page.locator('[data-test=sign-out]').waitFor()
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark')
  await ctx.close()
})

test('service page shows the service name and serve path', async (t) => {
  const token = await apiToken(server.base)
  if (!(await hasApi(server.base, token, '/api/service'))) return t.skip('this server has no /api/service yet')
  const { ctx, page } = await newPage()
  await signIn(page, server.base)
  await page.goto(server.base + '/service')
  await page.locator('[data-test=service-name]').waitFor()
  const servePath = (await api(server.base, token, 'GET', '/api/serve-path')).json
  assert.equal(await page.locator('[data-test=serve-path]').textContent(), '/' + servePath.join('/'))
  assert.equal(await page.locator('[data-test=service-name]').textContent(), 'Dev files')
  if (await hasApi(server.base, token, '/api/sync-settings')) {
    // A basic file service: the WebDAV address to copy and its switch.
    assert.match(await page.locator("[data-test=dav-windows] [data-test=webdav-address]").textContent(), /^http:\/\/127\.0\.0\.1:\d+\/sync$/)
    await page.check('[data-test=webdav-enable]')
    for (let i = 0; i < 50 && !(await api(server.base, token, 'GET', '/api/sync-settings')).json.enable; i++) await page.waitForTimeout(50)
    assert.equal((await api(server.base, token, 'GET', '/api/sync-settings')).json.enable, true)
  }
  await ctx.close()
})
