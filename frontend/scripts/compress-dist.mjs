// Puts a Brotli (.br) and a gzip (.gz) file beside each text file of
// dist/assets, at the highest levels, for the server to send to clients that
// accept them. A compressed file no smaller than its original is not kept.
// Each is decoded again and compared, so a broken one fails the build.
import { readdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { brotliCompressSync, brotliDecompressSync, gzipSync, gunzipSync, constants } from 'node:zlib'

const dir = join('dist', 'assets')
const text = /\.(js|mjs|css|svg|json|html|txt|map)$/
let before = 0
let after = 0
for (const name of readdirSync(dir)) {
  if (!text.test(name)) continue
  const p = join(dir, name)
  const data = readFileSync(p)
  const variants = [
    ['.br', brotliCompressSync(data, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
        [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    }), brotliDecompressSync],
    ['.gz', gzipSync(data, { level: 9 }), gunzipSync],
  ]
  before += data.length
  let best = data.length
  for (const [suffix, packed, unpack] of variants) {
    if (!unpack(packed).equals(data)) {
      console.error(`${p}${suffix}: does not decode to the original`)
      process.exit(1)
    }
    if (packed.length < data.length) {
      writeFileSync(p + suffix, packed)
      best = Math.min(best, packed.length)
    } else {
      rmSync(p + suffix, { force: true })
    }
  }
  after += best
}
console.log(`compress-dist: ${(before / 1024).toFixed(1)} KB of assets, ${(after / 1024).toFixed(1)} KB as sent compressed`)
