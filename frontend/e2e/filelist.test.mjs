// Browser tests of the file list's handling as people expect it from a cloud
// drive: the context menu (right-click, long press, menu key), check boxes
// for touch screens, breadcrumbs that take a drop, and the quick filter.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { startServer, launch, apiToken, api, writeFiles, newSession, openFolder, listedNames, waitFor } from './harness.mjs'

let server
let browser

before(async () => {
  server = await startServer()
  const token = await apiToken(server.base)
  await api(server.base, token, 'PUT', '/api/users/1', { what: 'user', which: ['sorting', 'locale', 'viewMode'], data: { id: 1, locale: 'en', viewMode: 'list', sorting: { by: 'name', asc: false } } })
  const many = {}
  for (let i = 0; i < 300; i++) many[`big/${i % 3 === 0 ? 'Report' : 'note'}-${String(i).padStart(3, '0')}.txt`] = String(i)
  writeFiles(server.root, {
    ...many, 'big/Alpine/.keep': '', 'big/zeta.txt': 'z',
    'big/Alpine/inner.txt': 'in',
  })
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const SIZES = [[1366, 800], [390, 844]]
const menu = (page) => page.locator('[data-test=context-menu]')
const selectedNames = (page) => page.locator('[data-test=file-list] .item.sel').evaluateAll((els) => els.map((e) => e.dataset.name).sort())
const listTop = (page) => page.locator('[data-test=file-list]').evaluate((el) => el.getBoundingClientRect().top)
const activeTest = (page) => page.evaluate(() => document.activeElement?.closest('[data-test]')?.dataset.test ?? document.activeElement?.tagName)

async function centre(page, selector) {
  const box = await (typeof selector === 'string' ? page.locator(selector) : selector).boundingBox()
  return [box.x + box.width / 2, box.y + box.height / 2]
}

async function assertInside(page, width, height, what) {
  const box = await menu(page).boundingBox()
  assert.ok(box, `${what}: the menu is shown`)
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height, `${what}: ${JSON.stringify(box)} is inside ${width}×${height}`)
}

// A finger held still on the screen, through the browser's own touch input.
async function longPress(page, x, y, ms = 700) {
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] })
  await page.waitForTimeout(ms)
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] })
  await cdp.detach()
}

test('right-click: the menu of the selection, inside the window, run by mouse and keys, closed by Escape, a click outside or a scroll', async () => {
  writeFiles(server.root, { 'ctx/a.txt': 'a', 'ctx/b.txt': 'b', 'ctx/c.txt': 'c', 'ctx/d/.keep': '' })
  for (const [width, height] of SIZES) {
    const { ctx, page, errors } = await newSession(browser, server.base, { width, height })
    await openFolder(page, server.base, '/ctx/')
    await page.locator('.item[data-name="a.txt"]').click()
    // A right-click on an entry outside the selection selects it alone.
    const [bx, by] = await centre(page, '.item[data-name="b.txt"]')
    await page.mouse.click(bx, by, { button: 'right' })
    await menu(page).waitFor()
    assert.deepEqual(await selectedNames(page), ['b.txt'], `at ${width} px`)
    assert.equal(await menu(page).getAttribute('role'), 'menu')
    const entries = await menu(page).locator('[role=menuitem]').evaluateAll((els) => els.map((e) => e.dataset.test))
    assert.deepEqual(entries, ['menu-open', 'menu-download', 'menu-rename', 'menu-move', 'menu-copy', 'menu-share', 'menu-info', 'menu-delete'])
    assert.equal(await activeTest(page), 'menu-open', 'the first entry has focus')
    await assertInside(page, width, height, `entry menu at ${width} px`)
    // The arrow keys move inside it; Escape closes it and gives focus back.
    await page.keyboard.press('ArrowDown')
    assert.equal(await activeTest(page), 'menu-download')
    await page.keyboard.press('ArrowUp')
    await page.keyboard.press('ArrowUp')
    assert.equal(await activeTest(page), 'menu-delete', 'up from the first wraps to the last')
    await page.keyboard.press('Escape')
    await menu(page).waitFor({ state: 'detached' })
    assert.equal(await activeTest(page), 'file-list')
    assert.deepEqual(await selectedNames(page), ['b.txt'], 'Escape in the menu keeps the selection')

    // With several selected, a right-click on one of them keeps them all and
    // offers only what applies to many.
    await page.keyboard.down('Control')
    await page.locator('.item[data-name="c.txt"]').click()
    await page.keyboard.up('Control')
    await page.locator('.item[data-name="c.txt"]').click({ button: 'right' })
    await menu(page).waitFor()
    assert.deepEqual(await selectedNames(page), ['b.txt', 'c.txt'])
    assert.deepEqual(await menu(page).locator('[role=menuitem]').evaluateAll((els) => els.map((e) => e.dataset.test)),
      ['menu-download', 'menu-move', 'menu-copy', 'menu-delete'])
    // A click elsewhere closes it without doing anything.
    await page.mouse.click(5, height - 5)
    await menu(page).waitFor({ state: 'detached' })

    // Near the bottom right corner it opens to the left and upwards.
    const list = await page.locator('[data-test=file-list]').boundingBox()
    await page.mouse.click(list.x + list.width - 3, list.y + list.height - 3, { button: 'right' })
    await menu(page).waitFor()
    assert.equal(await menu(page).locator('[data-test=menu-new-folder]').count(), 1, 'empty space offers the folder menu')
    assert.deepEqual(await selectedNames(page), [], 'and clears the selection')
    await assertInside(page, width, height, `folder menu in the corner at ${width} px`)
    await page.keyboard.press('Escape')
    await menu(page).waitFor({ state: 'detached' })

    // Its entries act: rename through the menu.
    const [cx, cy] = await centre(page, '.item[data-name="c.txt"]')
    await page.mouse.click(cx, cy, { button: 'right' })
    await page.click('[data-test=menu-rename]')
    const input = page.locator('.dialog input')
    await input.fill(`c-${width}.txt`)
    await input.press('Enter')
    await waitFor(async () => existsSync(join(server.root, `ctx/c-${width}.txt`)), 'the rename')
    await page.locator(`.item[data-name="c-${width}.txt"]`).waitFor()
    await page.locator(`.item[data-name="c-${width}.txt"]`).click()
    await page.keyboard.press('F2')
    await page.locator('.dialog input').fill('c.txt')
    await page.locator('.dialog input').press('Enter')
    await page.locator('.item[data-name="c.txt"]').waitFor()

    // A scroll of the list closes it.
    await openFolder(page, server.base, '/big/')
    const [nx, ny] = await centre(page, '.item[data-name="note-001.txt"]')
    await page.mouse.click(nx, ny, { button: 'right' })
    await menu(page).waitFor()
    const big = await page.locator('[data-test=file-list]').boundingBox()
    await page.mouse.move(big.x + 20, ny + 60)
    await page.mouse.wheel(0, 300)
    await menu(page).waitFor({ state: 'detached' })
    assert.deepEqual(errors, [])
    await ctx.close()
  }
})

test('the menu key and Shift+F10 open the menu of the focused entry; its entries run with Enter', async () => {
  writeFiles(server.root, { 'keys/one.txt': '1', 'keys/two.txt': '2' })
  const { ctx, page, errors } = await newSession(browser, server.base)
  await openFolder(page, server.base, '/keys/')
  await page.locator('[data-test=file-list]').focus()
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('ArrowDown')
  for (const key of ['ContextMenu', 'Shift+F10']) {
    await page.keyboard.press(key)
    await menu(page).waitFor()
    assert.deepEqual(await selectedNames(page), ['two.txt'], key)
    // Beside the entry it is about.
    const row = await page.locator('.item[data-name="two.txt"]').boundingBox()
    const box = await menu(page).boundingBox()
    assert.ok(Math.abs(box.y - (row.y + row.height)) < 2, `${key}: the menu opens under the entry`)
    assert.equal(await activeTest(page), 'menu-open')
    await page.keyboard.press('Escape')
    await menu(page).waitFor({ state: 'detached' })
    assert.equal(await activeTest(page), 'file-list')
  }
  // End goes to the last entry (Delete); Enter runs it, which asks first.
  await page.keyboard.press('Shift+F10')
  await page.keyboard.press('End')
  assert.equal(await activeTest(page), 'menu-delete')
  await page.keyboard.press('Enter')
  await page.locator('.dialog', { hasText: 'Delete 1 item?' }).waitFor()
  await page.locator('.dialog button', { hasText: 'Cancel' }).click()
  assert.ok(existsSync(join(server.root, 'keys/two.txt')))
  // Tab leaves the menu and closes it.
  await page.locator('[data-test=file-list]').focus()
  await page.keyboard.press('ContextMenu')
  await menu(page).waitFor()
  await page.keyboard.press('Tab')
  await menu(page).waitFor({ state: 'detached' })
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('a long press on a touch screen opens the menu, without opening the entry, the browser menu or a text selection', async () => {
  writeFiles(server.root, { 'touch/photo.txt': 'p', 'touch/sub/.keep': '' })
  const { ctx, page, errors } = await newSession(browser, server.base, { width: 390, height: 844, touch: true })
  await openFolder(page, server.base, '/touch/')
  // Every contextmenu event the page sees, and whether the page kept the
  // browser's own menu away.
  await page.evaluate(() => {
    window.menus = []
    window.addEventListener('contextmenu', (e) => window.menus.push(e.defaultPrevented))
  })
  const [x, y] = await centre(page, '.item[data-name="sub"]')
  await longPress(page, x, y)
  await menu(page).waitFor()
  // The click that the release may bring changes nothing.
  await page.waitForTimeout(200)
  assert.equal(await menu(page).count(), 1)
  assert.equal(new URL(page.url()).pathname, '/files/touch/', 'the folder was not opened')
  assert.deepEqual(await selectedNames(page), ['sub'])
  assert.equal(await page.evaluate(() => String(window.getSelection())), '', 'no text is selected')
  assert.ok(await page.evaluate(() => window.menus.every((p) => p)), 'the browser menu was kept away')
  await assertInside(page, 390, 844, 'long-press menu')
  // A tap outside closes it.
  await page.touchscreen.tap(200, 820)
  await menu(page).waitFor({ state: 'detached' })
  // Held on empty space: the folder's menu.
  const list = await page.locator('[data-test=file-list]').boundingBox()
  await longPress(page, list.x + 100, list.y + list.height - 20)
  await menu(page).waitFor()
  assert.equal(await menu(page).locator('[data-test=menu-new-folder]').count(), 1)
  await page.touchscreen.tap(200, 820)
  await menu(page).waitFor({ state: 'detached' })
  // A finger that moves is a scroll, not a long press.
  const cdp = await ctx.newCDPSession(page)
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] })
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y: y + 40 }] })
  await page.waitForTimeout(700)
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] })
  assert.equal(await menu(page).count(), 0)
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('check boxes select on a touch screen without opening, in list and mosaic views, and the list stays still', async () => {
  writeFiles(server.root, { 'chk/a.txt': 'a', 'chk/b.txt': 'b', 'chk/c.txt': 'c', 'chk/dir/.keep': '' })
  for (const touch of [true, false]) {
    const [width, height] = touch ? [390, 844] : [1366, 800]
    const { ctx, page, errors } = await newSession(browser, server.base, { width, height, touch })
    const press = async (selector) => {
      const [x, y] = await centre(page, selector)
      if (touch) await page.touchscreen.tap(x, y)
      else await page.mouse.click(x, y)
    }
    for (const mode of ['list', 'mosaic']) {
      const what = `${mode}, ${touch ? 'touch' : 'mouse'}`
      await openFolder(page, server.base, '/chk/')
      await page.click(`[data-test=view-${mode}]`)
      await page.locator(`.filelist.${mode}`).waitFor()
      const top = await listTop(page)
      await press('.item[data-name="dir"] [data-test=item-check]')
      await press('.item[data-name="b.txt"] [data-test=item-check]')
      assert.equal(new URL(page.url()).pathname, '/files/chk/', `${what}: nothing was opened`)
      assert.deepEqual(await selectedNames(page), ['b.txt', 'dir'], what)
      await press('.item[data-name="dir"] [data-test=item-check]')
      assert.deepEqual(await selectedNames(page), ['b.txt'], `${what}: a second tap takes it out`)
      assert.equal(await page.locator('[data-test=select-all]').evaluate((e) => e.indeterminate), true, `${what}: some are selected`)
      await press('[data-test=select-all]')
      assert.deepEqual(await selectedNames(page), ['a.txt', 'b.txt', 'c.txt', 'dir'], `${what}: select all`)
      assert.equal(await page.locator('[data-test=select-all]').isChecked(), true)
      assert.equal(await listTop(page), top, `${what}: the list did not move`)
      await press('[data-test=select-all]')
      assert.deepEqual(await selectedNames(page), [], `${what}: none`)
      assert.equal(await listTop(page), top, `${what}: the list did not move`)
      if (touch) {
        // Once something is selected, a tap on an entry adds it too; with
        // nothing selected a tap opens, as before.
        await press('.item[data-name="a.txt"] [data-test=item-check]')
        await press('.item[data-name="c.txt"]')
        assert.deepEqual(await selectedNames(page), ['a.txt', 'c.txt'], `${what}: a tap adds to the selection`)
      }
    }
    await page.click('[data-test=view-list]')
    assert.deepEqual(errors, [])
    await ctx.close()
  }
})

test('entries dragged onto a breadcrumb move there, asking about clashes, with the crumb highlighted', async () => {
  writeFiles(server.root, { 'crumb/x.txt': 'old x', 'crumb/a/b/x.txt': 'new x', 'crumb/a/b/y.txt': 'y', 'crumb/a/b/z.txt': 'z' })
  const { ctx, page, errors } = await newSession(browser, server.base)
  await openFolder(page, server.base, '/crumb/a/b/')
  await page.locator('.item[data-name="x.txt"]').click()
  await page.locator('.item[data-name="y.txt"]').click({ modifiers: ['Control'] })
  const [fx, fy] = await centre(page, '.item[data-name="y.txt"]')
  const crumbLink = (name) => page.getByRole('navigation', { name: 'Path' }).getByRole('link', { name, exact: true })
  const crumb = crumbLink('crumb')
  const [tx, ty] = await centre(page, crumb)
  await page.mouse.move(fx, fy)
  await page.mouse.down()
  await page.mouse.move(fx, fy - 10, { steps: 3 })
  await page.mouse.move(tx, ty, { steps: 12 })
  await waitFor(async () => (await crumb.getAttribute('class'))?.includes('drop-target'), 'the highlight')
  await page.mouse.up()
  assert.ok(!(await crumb.getAttribute('class'))?.includes('drop-target'), 'the highlight is gone after the drop')
  // x.txt is taken in /crumb: the same question as any move.
  await page.locator('[data-test=conflict-message]', { hasText: 'x.txt' }).waitFor()
  await page.click('[data-test=conflict-keep]')
  await waitFor(async () => !existsSync(join(server.root, 'crumb/a/b/y.txt')), 'the move')
  assert.equal(readFileSync(join(server.root, 'crumb/x.txt'), 'utf8'), 'old x')
  assert.equal(readFileSync(join(server.root, 'crumb/x (1).txt'), 'utf8'), 'new x')
  assert.equal(readFileSync(join(server.root, 'crumb/y.txt'), 'utf8'), 'y')
  await waitFor(async () => (await listedNames(page)).join() === 'z.txt', 'the list to reload')
  // Home takes a drop as well; the crumb of the folder shown does not.
  await page.locator('.item[data-name="z.txt"]').click()
  const [zx, zy] = await centre(page, '.item[data-name="z.txt"]')
  const [hx, hy] = await centre(page, crumbLink('Home'))
  const [ox, oy] = await centre(page, crumbLink('b'))
  await page.mouse.move(zx, zy)
  await page.mouse.down()
  await page.mouse.move(zx, zy - 10, { steps: 3 })
  await page.mouse.move(ox, oy, { steps: 8 })
  assert.ok(!(await crumbLink('b').getAttribute('class'))?.includes('drop-target'))
  await page.mouse.move(hx, hy, { steps: 8 })
  await page.mouse.up()
  await waitFor(async () => existsSync(join(server.root, 'z.txt')), 'the move to the top')
  assert.deepEqual(errors, [])
  await ctx.close()
})

test('the quick filter narrows the folder by name, keeps keys and the virtual list working, and clears', async () => {
  for (const [width, height] of SIZES) {
    const { ctx, page, errors } = await newSession(browser, server.base, { width, height })
    await openFolder(page, server.base, '/big/')
    const filter = page.locator('[data-test=filter-box]')
    await filter.fill('rEpOrT')
    // 100 of the 302 entries match, whatever their case; only some are drawn.
    await waitFor(async () => (await page.locator('[data-test=status]').textContent()).includes('Showing 100 of 302 entries'), 'the count')
    const drawn = await listedNames(page)
    assert.ok(drawn.length > 5 && drawn.length < 100, `the list stays virtual (${drawn.length} drawn)`)
    assert.ok(drawn.every((n) => /^Report-/.test(n)), `at ${width} px: ${drawn.slice(0, 5)}`)
    // Down from the field goes to the first shown entry; End to the last,
    // which is drawn and in view.
    await filter.press('ArrowDown')
    assert.equal(await activeTest(page), 'file-list')
    assert.deepEqual(await selectedNames(page), ['Report-000.txt'])
    await page.keyboard.press('ArrowDown')
    assert.deepEqual(await selectedNames(page), ['Report-003.txt'])
    await page.keyboard.press('End')
    await page.locator('.item[data-name="Report-297.txt"].sel').waitFor()
    const box = await page.locator('.item[data-name="Report-297.txt"]').boundingBox()
    const list = await page.locator('[data-test=file-list]').boundingBox()
    assert.ok(box.y >= list.y - 1 && box.y + box.height <= list.y + list.height + 1, 'the last entry is in view')
    // Ctrl+A takes what is shown, nothing hidden.
    await page.keyboard.press('Control+a')
    await page.locator('[data-test=selected-count]', { hasText: '100 selected' }).waitFor()
    // Nothing matches: said so, with a way out.
    await filter.fill('no such name')
    await page.locator('[data-test=no-matches]').waitFor()
    assert.equal(await page.locator('[data-test=selected-count]').count(), 0, 'what is hidden is not selected')
    await page.click('[data-test=clear-filter]')
    await page.locator('.item[data-name="Alpine"]').waitFor()
    // Escape in the field clears it.
    await filter.fill('alp')
    await waitFor(async () => (await listedNames(page)).join() === 'Alpine', 'one match')
    await filter.press('Escape')
    assert.equal(await filter.inputValue(), '')
    await waitFor(async () => (await listedNames(page)).length > 10, 'everything back')
    // Opening a folder from a filtered list starts it unfiltered.
    await filter.fill('ALP')
    await filter.press('Enter')
    await page.keyboard.press('Enter')
    await page.waitForURL((u) => u.pathname === '/files/big/Alpine/')
    await page.locator('.item[data-name="inner.txt"]').waitFor()
    assert.equal(await filter.inputValue(), '')
    assert.deepEqual(errors, [])
    await ctx.close()
  }
})
