// Starts a real file manager (the dev server binary with its own database and
// files) and a headless Chromium for the browser tests.
import { spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, existsSync, rmSync, mkdirSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
export const frontendDir = resolve(here, '..')
const buildDir = resolve(process.env.CORVELLE_BUILD_DIR ?? join(frontendDir, '..', 'build'))
export const PASSWORD = 'admin-secret-1'

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms))
}

export async function startServer() {
  const bin = join(buildDir, 'Process/filemanager/devserver/corvelle-fm-dev-server')
  if (!existsSync(bin)) throw new Error(`${bin} is missing: build the project first`)
  const dist = join(frontendDir, 'dist')
  if (!existsSync(join(dist, 'index.html'))) throw new Error('frontend/dist is missing: run npm run build')
  const work = mkdtempSync(join(tmpdir(), 'corvelle-web-'))
  const root = join(work, 'root')
  mkdirSync(root)
  const portFile = join(work, 'port')
  // No cloud here: its calls (service record refresh) fail at once.
  const env = { ...process.env, CORVELLE_CLOUD_API_URL: 'http://127.0.0.1:9' }
  const proc = spawn(bin, [join(work, 'fm.db'), root, portFile, PASSWORD, dist], { stdio: ['ignore', 'ignore', 'pipe'], env })
  let stderr = ''
  proc.stderr.on('data', (d) => { stderr = (stderr + d).slice(-20000) })
  for (let i = 0; i < 200 && !existsSync(portFile); i++) {
    if (proc.exitCode !== null) throw new Error('server exited: ' + stderr)
    await sleep(50)
  }
  let port = ''
  for (let i = 0; i < 100 && !port; i++) {
    port = readFileSync(portFile, 'utf8').trim()
    if (!port) await sleep(20)
  }
  const base = `http://127.0.0.1:${port}`
  return {
    base, root, work,
    log: () => stderr,
    async stop() {
      proc.kill('SIGTERM')
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)))
      rmSync(work, { recursive: true, force: true })
      // A server built with sanitizers reports faults on its standard error.
      if (/ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer/.test(stderr)) {
        throw new Error('the server reported a sanitizer fault:\n' + stderr)
      }
    },
  }
}

export async function launch() {
  const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium'
  return chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-dev-shm-usage'] })
}

export async function apiToken(base, username = 'admin', password = PASSWORD) {
  const r = await fetch(base + '/api/login', { method: 'POST', body: JSON.stringify({ username, password }) })
  if (r.status !== 200) throw new Error('login failed: ' + r.status)
  return (await r.text()).trim()
}

export async function api(base, token, method, path, body) {
  const r = await fetch(base + path, {
    method,
    headers: { 'X-Auth': token, ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}) },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  })
  const type = r.headers.get('content-type') ?? ''
  return { status: r.status, type, json: type.includes('json') ? await r.json() : null, text: type.includes('json') ? '' : await r.text() }
}

// Whether the server offers a JSON API under the path (routes that it lacks
// fall through to the index page).
export async function hasApi(base, token, path) {
  const r = await api(base, token, 'GET', path)
  return r.type.includes('json')
}

export async function signIn(page, base, username = 'admin', password = PASSWORD) {
  await page.goto(base + '/login')
  await page.fill('input[name=username]', username)
  await page.fill('input[name=password]', password)
  await page.click('button[type=submit]')
  await page.waitForURL((u) => u.pathname.startsWith('/files/'))
}

export function writeFiles(root, files) {
  for (const [name, content] of Object.entries(files)) {
    const p = join(root, name)
    mkdirSync(dirname(p), { recursive: true })
    writeFileSync(p, content)
  }
}

// A signed-in page of its own browser context, at the given viewport (with
// touch: a touch screen and a coarse pointer, as on a phone); page errors are
// collected.
export async function newSession(browser, base, { width = 1366, height = 800, username, password, theme, touch = false } = {}) {
  const ctx = await browser.newContext({ acceptDownloads: true, viewport: { width, height }, hasTouch: touch, isMobile: touch })
  if (theme) await ctx.addInitScript((t) => localStorage.setItem('corvelle.theme', t), theme)
  const page = await ctx.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await signIn(page, base, username, password)
  return { ctx, page, errors }
}

export async function openFolder(page, base, path) {
  await page.goto(base + '/files' + path)
  await page.locator('[data-test=file-list], .empty').first().waitFor()
}

export const listedNames = (page) => page.locator('[data-test=file-list] .item').evaluateAll((els) => els.map((e) => e.dataset.name))

export async function waitFor(check, what = 'condition') {
  for (let i = 0; i < 100; i++) {
    if (await check()) return
    await sleep(50)
  }
  throw new Error('timed out waiting for ' + what)
}
