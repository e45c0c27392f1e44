// Browser tests of dialogs: focus moves into a dialog when it opens (also the
// first time, when its content loads on demand), Tab stays inside, Escape
// closes it and focus returns to where it was.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startServer, launch, apiToken, api, writeFiles, newSession, openFolder } from './harness.mjs'

let server
let browser

before(async () => {
  server = await startServer()
  const token = await apiToken(server.base)
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['locale'], data: { id: 1, locale: 'en' } })
  writeFiles(server.root, { 'dlg/a.txt': 'A', 'dlg/b.txt': 'B', 'dlg/sub/.keep': '' })
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const focusInDialog = (page) => page.evaluate(() => !!document.activeElement?.closest('[role=dialog]'))

for (const [what, button, width, height] of [['Move', 'move', 1366, 800], ['Download', 'download', 390, 844], ['Copy', 'copy', 390, 844]]) {
  test(`the ${what} dialog, opened for the first time, takes the focus, keeps Tab inside and closes with Escape (${width} px)`, async () => {
    const { ctx, page, errors } = await newSession(browser, server.base, { width, height })
    await openFolder(page, server.base, '/dlg/')
    await page.click('.item[data-name="a.txt"]')
    await page.click('.item[data-name="b.txt"]', { modifiers: ['Control'] })
    await page.click(`[data-test=${button}]`)
    await page.locator('[role=dialog]').waitFor()
    await page.waitForFunction(() => !!document.activeElement?.closest('[role=dialog]'), null, { timeout: 3000 })
    // Its controls arrive: Tab goes round them and never leaves.
    await page.locator('[role=dialog] .actions .btn.primary').waitFor()
    const seen = new Set()
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press(i % 7 === 6 ? 'Shift+Tab' : 'Tab')
      assert.ok(await focusInDialog(page), `focus left the dialog after ${i + 1} Tab presses`)
      seen.add(await page.evaluate(() => document.activeElement.outerHTML))
    }
    assert.ok(seen.size > 1, 'Tab moves between the controls')
    await page.keyboard.press('Escape')
    await page.locator('[role=dialog]').waitFor({ state: 'detached', timeout: 3000 })
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.test), button, 'focus returns to the button')
    assert.deepEqual(errors, [])
    await ctx.close()
  })
}
