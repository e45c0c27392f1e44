import { describe, expect, it } from 'vitest'
import { resolveScope } from './scope'

describe('resolveScope', () => {
  it.each([
    ['./Projects', '/srv/box', { absolute: '/srv/box/Projects', machineRoot: false, inServe: '/Projects' }],
    ['Projects/', '/srv/box', { absolute: '/srv/box/Projects', machineRoot: false, inServe: '/Projects' }],
    ['.', '/srv/box', { absolute: '/srv/box', machineRoot: false, inServe: '/' }],
    ['', '/srv/box', { absolute: '/srv/box', machineRoot: false, inServe: '/' }],
    ['/Projects', '/srv/box', { absolute: '/Projects', machineRoot: true, inServe: null }],
    ['/srv/box/a', '/srv/box', { absolute: '/srv/box/a', machineRoot: true, inServe: '/a' }],
    ['/srv/boxes', '/srv/box', { absolute: '/srv/boxes', machineRoot: true, inServe: null }],
    ['../other', '/srv/box', { absolute: '/srv/other', machineRoot: false, inServe: null }],
  ])('%s under %s', (scope, serve, want) => {
    expect(resolveScope(scope, serve)).toEqual(want)
  })
})
