import { describe, expect, it } from 'vitest'
import { davAddresses } from './davAddress'

describe('davAddresses', () => {
  it.each([
    ['abc.cloud.example/sync', 'https:', 'https://abc.cloud.example/sync', 'davs://abc.cloud.example/sync'],
    ['127.0.0.1:8080/sync', 'http:', 'http://127.0.0.1:8080/sync', 'dav://127.0.0.1:8080/sync'],
    // A scheme the server gives wins over the page's.
    ['https://abc.cloud.example/sync', 'http:', 'https://abc.cloud.example/sync', 'davs://abc.cloud.example/sync'],
    ['http://10.0.0.2/sync', 'https:', 'http://10.0.0.2/sync', 'dav://10.0.0.2/sync'],
  ])('%s on a %s page', (address, protocol, web, linux) => {
    expect(davAddresses(address, protocol)).toEqual({ windows: web, macos: web, linux })
  })
})
