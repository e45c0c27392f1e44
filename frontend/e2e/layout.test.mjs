// Browser tests that nothing moves under the pointer: selecting entries must
// not shift the list, at any width, or a double-click opens the wrong entry,
// a drag drops into the wrong folder and a click hits the column header.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { startServer, launch, apiToken, api, writeFiles, newSession, openFolder, listedNames, waitFor } from './harness.mjs'

let server
let browser
let token

before(async () => {
  server = await startServer()
  token = await apiToken(server.base)
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['sorting', 'locale', 'viewMode'], data: { id: 1, locale: 'en', viewMode: 'list', sorting: { by: 'name', asc: false } } })
  writeFiles(server.root, {
    'lay/d1/.keep': '', 'lay/d2/.keep': '', 'lay/d3/.keep': '', 'lay/d4/.keep': '',
    'lay/f1.txt': '1', 'lay/f2.txt': '2', 'lay/f3.txt': '3',
  })
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const listTop = (page) => page.locator('[data-test=file-list]').evaluate((el) => el.getBoundingClientRect().top)

// A point on the entry's icon, right of its check box.
async function centre(page, name) {
  const box = await page.locator(`.item[data-name="${name}"]`).boundingBox()
  return [box.x + 60, box.y + box.height / 2]
}

test('a real double-click opens the entry under the pointer, at desktop and phone width', async () => {
  for (const [width, height] of [[1366, 800], [390, 844]]) {
    const { ctx, page, errors } = await newSession(browser, server.base, { width, height })
    await openFolder(page, server.base, '/lay/')
    const [x, y] = await centre(page, 'd3')
    await page.mouse.dblclick(x, y)
    await page.waitForURL((u) => u.pathname.startsWith('/files/lay/d'))
    assert.equal(new URL(page.url()).pathname, '/files/lay/d3/', `at ${width} px`)
    assert.deepEqual(errors, [])
    await ctx.close()
  }
})

test('clicking the first entry twice selects it and never sorts by the column header', async () => {
  const { ctx, page } = await newSession(browser, server.base)
  await openFolder(page, server.base, '/lay/')
  const [x, y] = await centre(page, 'd1')
  await page.mouse.click(x, y)
  await page.waitForTimeout(100)
  await page.mouse.click(x, y)
  await page.waitForTimeout(300)
  assert.deepEqual((await api(server.base, token, 'GET', '/api/users/1')).json.sorting, { by: 'name', asc: false })
  assert.equal(await page.locator('.item.sel').getAttribute('data-name'), 'd1')
  await ctx.close()
})

test('a real drag of an unselected file drops it into the folder under the pointer', async () => {
  const { ctx, page } = await newSession(browser, server.base)
  await openFolder(page, server.base, '/lay/')
  const [fx, fy] = await centre(page, 'f2.txt')
  const [dx, dy] = await centre(page, 'd2')
  await page.mouse.move(fx, fy)
  await page.mouse.down()
  await page.mouse.move(fx, fy - 10, { steps: 3 })
  await page.mouse.move(dx, dy, { steps: 10 })
  await page.mouse.up()
  await waitFor(async () => !existsSync(join(server.root, 'lay/f2.txt')), 'the move')
  assert.ok(existsSync(join(server.root, 'lay/d2/f2.txt')), 'f2.txt is in d2')
  await ctx.close()
})

test('the list stays where it is when the selection changes, from 320 px up', async () => {
  const { ctx, page } = await newSession(browser, server.base, { width: 320, height: 700 })
  for (const width of [320, 390, 480, 600, 720, 721, 800, 1024, 1280, 1366, 1600, 1920]) {
    await page.setViewportSize({ width, height: 800 })
    for (const mode of ['list', 'mosaic']) {
      await openFolder(page, server.base, '/lay/')
      await page.click(`[data-test=view-${mode}]`)
      await page.locator(`.filelist.${mode}`).waitFor()
      const before = await listTop(page)
      await page.locator('.item[data-name="f1.txt"]').click()
      assert.equal(await listTop(page), before, `${mode} at ${width} px, one selected`)
      const all = (await listedNames(page)).length
      await page.keyboard.press('Control+a')
      await page.locator('[data-test=selected-count]', { hasText: `${all} selected` }).waitFor()
      assert.equal(await listTop(page), before, `${mode} at ${width} px, all selected`)
      await page.keyboard.press('Escape')
      assert.equal(await listTop(page), before, `${mode} at ${width} px, none selected`)
    }
  }
  await page.click('[data-test=view-list]')
  await ctx.close()
})
