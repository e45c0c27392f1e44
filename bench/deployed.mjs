// A file service as it is deployed, for the browser benches: bench/node.py
// starts the stand-in cloud, the real Process with the web front end and the
// stand-in relay with Process's tunnel connected; visitors reach the service
// at http://bench.localhost:<port>/, which Chromium resolves to loopback.
//
//   const node = await startDeployed(buildDir)
//     { base, root, password, request(), stop() }
//
// node.request(method, path, { headers, body }) sends a request through the
// relay from Node (whose fetch() cannot set Host) and resolves to
// { status, headers, body: Buffer } with the body as it came over the wire.
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { request as httpRequest } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

function relayRequest(port, host, method, path, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port, method, path, headers: { Host: host, ...headers } }, (res) => {
      const chunks = []
      res.on('data', (d) => chunks.push(d))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }))
    })
    req.on('error', reject)
    req.end(body)
  })
}

export async function startDeployed(buildDir) {
  const work = mkdtempSync(join(tmpdir(), 'corvelle-deployed-'))
  const infoFile = join(work, 'info')
  const node = spawn('/usr/bin/python3', [join(here, 'node.py'), buildDir, infoFile, '--relay'], { stdio: ['ignore', 'ignore', 'inherit'] })
  const stop = async () => {
    if (node.exitCode === null) {
      node.kill('SIGTERM') // node.py stops what it started, by PID
      await new Promise((r) => (node.exitCode !== null ? r() : node.once('exit', r)))
    }
    rmSync(work, { recursive: true, force: true })
  }
  for (let i = 0; !existsSync(infoFile); i++) {
    if (node.exitCode !== null || i > 1200) {
      await stop()
      throw new Error('bench/node.py did not bring the node up')
    }
    await sleep(50)
  }
  const info = Object.fromEntries(readFileSync(infoFile, 'utf8').trim().split('\n').map((l) => l.split(/=(.*)/s).slice(0, 2)))
  const port = info.BENCH_RELAY_PORT
  return {
    base: `http://${info.BENCH_HOST}:${port}`,
    root: info.BENCH_FILES,
    password: info.BENCH_PASSWORD,
    request: (method, path, options) => relayRequest(port, info.BENCH_HOST, method, path, options),
    stop,
  }
}
