// A file service as it is deployed, for the browser benches: the stand-in
// cloud holds the service record, the real Process serves it with the web
// front end, and visitors reach it through the stand-in relay (TLS + yamux
// from the node, plain HTTP on the visitor side) at
// http://bench.localhost:<port>/, which Chromium resolves to loopback.
//
//   const node = await startDeployed(buildDir)   { base, root, request(), stop() }
//
// node.request(method, path, { headers, body }) sends a request through the
// relay from Node (whose fetch() cannot set Host) and resolves to
// { status, headers, body: Buffer } with the body as it came over the wire.
import { spawn, execFileSync } from 'node:child_process'
import { request as httpRequest } from 'node:http'
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
export const PASSWORD = 'bench-password'
const MACHINE = 'c'.repeat(32)

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function until(what, fn, seconds = 20) {
  const deadline = Date.now() + seconds * 1000
  for (;;) {
    const value = await fn()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`${what}: timed out`)
    await sleep(50)
  }
}

// Starts a program that writes its listening port(s) to portFile.
async function spawnListening(procs, cmd, args, portFile, options = {}) {
  const proc = spawn(cmd, [...args, '--port-file', portFile], { stdio: ['ignore', 'ignore', 'pipe'], ...options })
  let stderr = ''
  proc.stderr.on('data', (d) => { stderr = (stderr + d).slice(-10000) })
  procs.push(proc)
  const ports = await until(cmd, () => {
    if (proc.exitCode !== null) throw new Error(`${cmd} exited: ${stderr}`)
    return existsSync(portFile) && readFileSync(portFile, 'utf8').trim()
  })
  return { proc, ports }
}

function relayRequest(port, method, path, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port, method, path, headers: { Host: 'bench.localhost', ...headers } }, (res) => {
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
  const procs = []
  const stop = async () => {
    // Only what was started here, by its own handle.
    for (const p of procs.reverse()) {
      if (p.exitCode === null) {
        p.kill('SIGKILL')
        await new Promise((r) => (p.exitCode !== null ? r() : p.once('exit', r)))
      }
    }
    rmSync(work, { recursive: true, force: true })
  }
  try {
    const cloud = await spawnListening(procs, join(buildDir, 'devcloud/devcloud'),
      ['--state', join(work, 'state.json'), '--listen', '127.0.0.1:0'], join(work, 'cloud-port'))
    const cloudUrl = `http://127.0.0.1:${cloud.ports}`
    const created = await fetch(`${cloudUrl}/_devcloud/resource/${MACHINE}/services`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ service_type_id: 7, name: 'bench', subdomain: 'bench' }),
    })
    const serviceId = (await created.json()).id

    const certs = join(work, 'certs')
    execFileSync(join(root, 'devcloud/make-relay-certs.sh'), [certs], { stdio: 'ignore' })
    const relay = await spawnListening(procs, join(buildDir, 'devcloud/corvelle-devrelay'),
      ['--state', join(work, 'state.json'), '--cert', join(certs, 'relay.pem'), '--key', join(certs, 'relay.key'),
        '--ca', join(certs, 'ca.pem'), '--tunnel', '127.0.0.1:0', '--visitors', '127.0.0.1:0'],
      join(work, 'relay-ports'))
    const [tunnelPort, visitorPort] = relay.ports.split(/\s+/)

    // As installed: the binary with the front end below its working directory.
    const install = join(work, 'install')
    mkdirSync(join(install, 'frontend'), { recursive: true })
    cpSync(join(buildDir, 'Process/Process'), join(install, 'Process'))
    symlinkSync(join(root, 'frontend/dist'), join(install, 'frontend/dist'))
    writeFileSync(join(work, 'machine-id'), MACHINE + '\n')
    const env = {
      ...process.env,
      CORVELLE_MACHINE_ID_FILE: join(work, 'machine-id'),
      CORVELLE_CLOUD_API_URL: cloudUrl,
      CORVELLE_ADMIN_PASSWORD: PASSWORD,
      CORVELLE_RELAY_ENDPOINTS: `127.0.0.1:${tunnelPort}`,
      CORVELLE_RELAY_CA_FILE: join(certs, 'ca.pem'),
      CORVELLE_TUNNEL_CERT_FILE: join(certs, 'node.pem'),
      CORVELLE_TUNNEL_KEY_FILE: join(certs, 'node.key'),
    }
    const proc = spawn(join(install, 'Process'), [String(serviceId), join(work, 'data'), join(work, 'db')],
      { cwd: install, env, stdio: 'ignore' })
    procs.push(proc)

    const base = `http://bench.localhost:${visitorPort}`
    const request = (method, path, options) => relayRequest(visitorPort, method, path, options)
    // The relay answers 502 for the subdomain until the tunnel is up.
    await until('the tunnel', async () => {
      if (proc.exitCode !== null) throw new Error(`Process exited with ${proc.exitCode}`)
      const r = await request('GET', '/login').catch(() => null)
      return r && r.status !== 502
    })
    const data = join(work, 'data')
    const served = readdirSync(data).find((name) => name.startsWith('bench.'))
    if (!served) throw new Error(`no served folder in ${data}`)
    return { base, root: join(data, served), request, stop }
  } catch (e) {
    await stop()
    throw e
  }
}
