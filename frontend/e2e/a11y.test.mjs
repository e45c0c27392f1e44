// Accessibility and looks: every main page is scanned with axe at desktop and
// phone width in both themes (no critical or serious finding may remain),
// and a screenshot of each is written to e2e-shots/ for a reviewer to look at.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { createRequire } from 'node:module'
import { startServer, launch, apiToken, api, writeFiles, newSession, frontendDir } from './harness.mjs'

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')
const shots = join(frontendDir, 'e2e-shots')

let server
let browser
let link
let folderLink
let shareToken

before(async () => {
  server = await startServer()
  const token = await apiToken(server.base)
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['locale', 'viewMode'], data: { id: 1, locale: 'en', viewMode: 'list' } })
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64')
  writeFiles(server.root, {
    'Projects/plan.txt': 'the plan', 'Projects/budget 2026.csv': 'a,b\n1,2\n', 'Projects/logo.png': png, 'Projects/broken.png': 'not an image',
    'Projects/Archive/old.txt': 'old', 'Photos/.keep': '', 'notes.md': '# notes',
  })
  link = (await api(server.base, token, 'POST', '/api/share/notes.md?expires=1&unit=days')).json
  folderLink = (await api(server.base, token, 'POST', '/api/share/Projects?expires=1&unit=days')).json
  shareToken = token
  mkdirSync(shots, { recursive: true })
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

// [name, path, what shows the page is ready, signed in, what to do there first]
const PAGES = [
  ['login', '/login', 'input[name=username]', false],
  ['files', '/files/Projects/', '[data-test=file-list] .item', true],
  ['files-mosaic', '/files/Projects/', '.filelist.mosaic .item', true],
  ['files-menu', '/files/Projects/', '[data-test=context-menu]', true, async (p) => {
    await p.locator('.item[data-name="plan.txt"]').click({ button: 'right' })
  }],
  ['files-filter', '/files/Projects/', '[data-test=status]', true, async (p) => {
    await p.locator('.item').first().waitFor()
    await p.fill('[data-test=filter-box]', 'PL')
    await p.locator('[data-test=status]', { hasText: 'Showing' }).waitFor()
  }],
  ['files-no-matches', '/files/Projects/', '[data-test=no-matches]', true, async (p) => {
    await p.locator('.item').first().waitFor()
    await p.fill('[data-test=filter-box]', 'nothing like this')
  }],
  ['preview-text', '/files/Projects/plan.txt', '[data-test=editor]', true],
  ['profile', '/settings/profile', 'main form, main .card', true],
  ['users', '/settings/users', 'main table, main .card', true],
  ['user-edit', '/settings/users/1', '[data-test=user-form]', true],
  ['global-settings', '/settings/global', 'main form, main .card', true],
  ['service', '/service', '[data-test=service-name]', true],
  ['console', '/console', 'main form, main input', true],
  ['share', `/share/{hash}`, '[data-test=share-pass]', false],
  ['share-folder', '/share/{folder}', '[data-test=share-entry]', false],
  ['share-text', '/share/{text}', '[data-test=share-text]', false],
]

// The public pages past the password: a shared folder, and a shared text
// being viewed (which takes the link's download, so each visit has its own).
async function unlock(page, name) {
  let l = folderLink
  if (name === 'share-text') l = (await api(server.base, shareToken, 'POST', '/api/share/Projects/plan.txt?expires=1&unit=days')).json
  await page.goto(server.base + '/share/' + l.hash)
  await page.fill('[data-test=share-pass]', l.pass)
  await page.click('[data-test=share-open]')
  if (name === 'share-text') await page.click('[data-test=share-view]')
}

async function scan(page) {
  await page.addScriptTag({ content: axeSource })
  const result = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ['violations'] })
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }))
  })
  return result.filter((v) => v.impact === 'critical' || v.impact === 'serious')
}

for (const theme of ['light', 'dark']) {
  for (const [width, height] of [[1366, 800], [390, 844]]) {
    test(`every main page, ${theme} theme at ${width} px: no critical or serious axe finding; screenshots`, async () => {
      const { ctx, page, errors } = await newSession(browser, server.base, { width, height, theme })
      const found = []
      for (const [name, path, ready, signedIn, act] of PAGES) {
        let p = page
        let other
        if (!signedIn) {
          other = await browser.newContext({ viewport: { width, height }, locale: 'en-GB' })
          await other.addInitScript((t) => localStorage.setItem('corvelle.theme', t), theme)
          p = await other.newPage()
        }
        if (name === 'files-mosaic') await p.click('[data-test=view-mosaic]')
        else if (name.startsWith('share-')) await unlock(p, name)
        else await p.goto(server.base + path.replace('{hash}', link.hash))
        await act?.(p)
        await p.locator(ready).first().waitFor()
        await p.waitForTimeout(150)
        assert.equal(await p.evaluate(() => document.documentElement.dataset.theme), theme)
        await p.screenshot({ path: join(shots, `${name}-${width}-${theme}.png`) })
        for (const v of await scan(p)) found.push(`${name}: ${v.id} (${v.impact}) at ${v.nodes.join(', ')}`)
        if (name === 'files-mosaic') await p.click('[data-test=view-list]')
        await other?.close()
      }
      assert.deepEqual(found, [])
      // The files page has its one top heading.
      await page.goto(server.base + '/files/Projects/')
      assert.equal(await page.locator('h1').count(), 1)
      assert.equal(await page.locator('h1').textContent(), 'Projects')
      assert.deepEqual(errors, [])
      await ctx.close()
    })
  }
}
