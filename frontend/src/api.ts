// The file manager's HTTP API. Requests carry the token in the X-Auth header;
// plain links (images, downloads) rely on the "auth" cookie instead.
import { config } from './config'
import { encodePath, destinationParam, archiveFilesParam } from './lib/paths'
import type { Perm } from './lib/token'

export class ApiError extends Error {
  constructor(public status: number, public detail = '') {
    super(`HTTP ${status}`)
  }
}

let tokenSource: () => string = () => ''
let onUnauthorized: () => void = () => {}
let accountGone: () => Promise<boolean> = async () => false

// accountMissing is asked after a signed-in request failed with 500 (what the
// server answers to every request of a user that has been deleted); when it
// finds the account gone the request fails as unauthorised.
export function configureApi(getToken: () => string, unauthorized: () => void, accountMissing?: () => Promise<boolean>): void {
  tokenSource = getToken
  onUnauthorized = unauthorized
  if (accountMissing) accountGone = accountMissing
}

export function url(path: string): string {
  return config.BaseURL + path
}

interface Options {
  method?: string
  body?: BodyInit | null
  json?: unknown
  auth?: boolean
  headers?: Record<string, string>
}

export async function request(path: string, opts: Options = {}): Promise<Response> {
  const headers: Record<string, string> = { ...(opts.headers ?? {}) }
  const token = tokenSource()
  if (opts.auth !== false && token) headers['X-Auth'] = token
  let body = opts.body
  if (opts.json !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(opts.json)
  }
  let res: Response
  try {
    res = await fetch(url(path), { method: opts.method ?? 'GET', headers, body, credentials: 'same-origin' })
  } catch (e) {
    throw new ApiError(0, String(e))
  }
  if (res.status === 401 && opts.auth !== false) onUnauthorized()
  if (res.status === 500 && opts.auth !== false && token && (await accountGone())) throw new ApiError(401, 'account gone')
  if (!res.ok) throw new ApiError(res.status, (await res.text().catch(() => '')).trim())
  return res
}

async function json<T>(path: string, opts: Options = {}): Promise<T> {
  const res = await request(path, opts)
  // A route this server does not offer falls through to the index page.
  if (!(res.headers.get('Content-Type') ?? '').includes('json')) throw new ApiError(404, 'not JSON')
  return (await res.json()) as T
}

// ---- sign-in

export async function login(username: string, password: string): Promise<string> {
  const res = await request('/api/login', { method: 'POST', json: { username, password }, auth: false })
  return (await res.text()).trim()
}

export async function renew(): Promise<string> {
  const res = await request('/api/renew', { method: 'POST' })
  return (await res.text()).trim()
}

// ---- resources

export interface Sorting {
  by: string
  asc: boolean
}

export interface FileInfo {
  path: string
  name: string
  size: number
  extension: string
  modified: string
  mode: number
  isDir: boolean
  type: string
  subtitles?: string[]
  content?: string
  checksums?: Record<string, string>
  items?: FileInfo[]
  numDirs?: number
  numFiles?: number
  sorting?: Sorting
}

const res = (p: string) => '/api/resources' + encodePath(p)

export function getResource(path: string): Promise<FileInfo> {
  return json<FileInfo>(res(path))
}

export function checksum(path: string, algo: string): Promise<FileInfo> {
  return json<FileInfo>(res(path) + '?checksum=' + encodeURIComponent(algo))
}

export async function createFolder(path: string): Promise<void> {
  await request(res(path.replace(/\/?$/, '/')), { method: 'POST' })
}

export async function createFile(path: string): Promise<void> {
  await request(res(path), { method: 'POST', body: '' })
}

export async function saveFile(path: string, content: string): Promise<void> {
  await request(res(path), { method: 'PUT', body: content })
}

export async function remove(path: string): Promise<void> {
  await request(res(path), { method: 'DELETE' })
}

export async function move(from: string, to: string, action: 'rename' | 'copy'): Promise<void> {
  await request(`${res(from)}?action=${action}&destination=${destinationParam(to)}`, { method: 'PATCH' })
}

export function uploadUrl(path: string, override: boolean): string {
  return url(res(path) + (override ? '?override=true' : ''))
}

export function authToken(): string {
  return tokenSource()
}

// ---- raw downloads (plain links: the auth cookie carries the token)

export const ARCHIVE_FORMATS = ['zip', 'tar', 'targz', 'tarbz2', 'tarxz', 'tarlz4', 'tarsz'] as const

export function rawUrl(path: string, inline = false): string {
  return url('/api/raw' + encodePath(path) + (inline ? '?inline=true' : ''))
}

// A small picture of an image file fitting size × size pixels (the server
// rounds size up to an edge it makes); fails for what is no picture.
export function thumbUrl(path: string, size: number): string {
  return url('/api/thumb' + encodePath(path) + '?size=' + size)
}

export function archiveUrl(dir: string, names: string[], algo: string): string {
  const q = new URLSearchParams({ algo })
  let s = url('/api/raw' + encodePath(dir.endsWith('/') ? dir : dir + '/') + '?' + q.toString())
  if (names.length) s += '&files=' + archiveFilesParam(names)
  return s
}

// ---- search

export interface SearchHit {
  dir: boolean
  path: string
}

export function search(dir: string, query: string): Promise<SearchHit[]> {
  return json<SearchHit[]>('/api/search' + encodePath(dir) + '?query=' + encodeURIComponent(query))
}

// ---- shares

export interface Link {
  hash: string
  path: string
  userID: number
  expire: number
  pass: string
  download_count: number
}

export function getShares(path: string): Promise<Link[]> {
  return json<Link[]>('/api/share' + encodePath(path))
}

// Creates a link; a permanent link that exists already is answered as text,
// in which case the list is read again to find it.
export async function createShare(path: string, expires: string, unit: string): Promise<Link | null> {
  const q = expires ? `?expires=${encodeURIComponent(expires)}&unit=${encodeURIComponent(unit)}` : ''
  const r = await request('/api/share' + encodePath(path) + q, { method: 'POST' })
  const text = await r.text()
  try {
    return JSON.parse(text) as Link
  } catch {
    const hash = text.trim().split('/').pop() ?? ''
    const all = await getShares(path)
    return all.find((l) => l.hash === hash) ?? null
  }
}

export async function deleteShare(hash: string): Promise<void> {
  await request('/api/share/' + encodeURIComponent(hash), { method: 'DELETE' })
}

export interface PublicAnswer {
  item?: FileInfo
  wrongPassword?: boolean
}

export async function publicShare(hash: string, pass: string): Promise<PublicAnswer> {
  const body = await json<FileInfo & { error_code?: string }>(
    '/api/public/share/' + encodeURIComponent(hash) + '?pass=' + encodeURIComponent(pass),
    { auth: false },
  )
  if (body.error_code) return { wrongPassword: true }
  return { item: body }
}

export function publicDownloadUrl(hash: string, pass: string, algo?: string): string {
  const q = new URLSearchParams({ pass })
  if (algo) q.set('algo', algo)
  return url('/api/public/dl/' + encodeURIComponent(hash) + '?' + q.toString())
}

// The thumbnail of a shared file, or of the file at `inner` inside a shared
// folder ("/sub/a.jpg"); it does not count as a download.
export function publicThumbUrl(hash: string, pass: string, size: number, inner = ''): string {
  const q = new URLSearchParams({ pass, size: String(size) })
  return url('/api/public/thumb/' + encodeURIComponent(hash) + (inner ? encodePath(inner) : '') + '?' + q.toString())
}

export interface PublicEntry {
  name: string
  isDir: boolean
  size: number
  modified: string
}

// The entries of a shared folder, or of the folder at `inner` inside it.
export async function publicList(hash: string, pass: string, inner = ''): Promise<PublicEntry[]> {
  const q = new URLSearchParams({ pass })
  const body = await json<{ items: PublicEntry[] }>(
    '/api/public/list/' + encodeURIComponent(hash) + (inner ? encodePath(inner) : '') + '?' + q.toString(),
    { auth: false },
  )
  return body.items
}

// Viewing a shared file in the browser counts as the link's download; the
// ticket lets the viewer read it (in ranges, and to save it) afterwards.
export async function publicViewTicket(hash: string, pass: string): Promise<string> {
  const q = new URLSearchParams({ pass })
  const r = await request('/api/public/view/' + encodeURIComponent(hash) + '?' + q.toString(), { method: 'POST', auth: false })
  return ((await r.json()) as { ticket: string }).ticket
}

export function publicViewUrl(hash: string, pass: string, ticket: string, save = false): string {
  const q = new URLSearchParams({ pass, ticket })
  if (save) q.set('download', 'true')
  return url('/api/public/view/' + encodeURIComponent(hash) + '?' + q.toString())
}

// ---- users and settings

export interface Rule {
  regex: boolean
  allow: boolean
  path: string
  regexp: { raw: string } | null
}

export interface User {
  id: number
  username: string
  password: string
  scope: string
  locale: string
  lockPassword: boolean
  viewMode: string
  perm: Perm
  commands: string[]
  sorting: Sorting
  rules: Rule[]
}

export interface UserDefaults {
  scope: string
  locale: string
  viewMode: string
  sorting: Sorting
  perm: Perm
  commands: string[]
}

export interface GlobalSettings {
  createUserDir: boolean
  defaults: UserDefaults
  rules: Rule[]
  shell: string[]
  commands: Record<string, string[]>
}

export const getUsers = () => json<User[]>('/api/users')
export const getUser = (id: number) => json<User>(`/api/users/${id}`)

export async function createUser(user: User): Promise<number> {
  const r = await request('/api/users', { method: 'POST', json: { what: 'user', which: [], data: user } })
  const loc = r.headers.get('Location') ?? ''
  return Number(loc.split('/').pop()) || 0
}

export async function updateUser(user: Partial<User> & { id: number }, which: string[]): Promise<void> {
  await request(`/api/users/${user.id}`, { method: 'PUT', json: { what: 'user', which, data: user } })
}

export async function deleteUser(id: number): Promise<void> {
  await request(`/api/users/${id}`, { method: 'DELETE' })
}

export const getSettings = () => json<GlobalSettings>('/api/settings')

export async function saveSettings(s: GlobalSettings): Promise<void> {
  await request('/api/settings', { method: 'PUT', json: s })
}

// ---- service page

export interface SyncPeer {
  id: number
  name: string
  subdomain: string
  started: number
  machine_code: string
  service_type_id?: number
}

export interface ServiceRecord {
  id: number
  name: string
  service_type_id: number
  subdomain: string
  public_addr: string
  started: number
  expired_at: number
  sync_services: SyncPeer[] | null
}

export interface WebdavSettings {
  username: string
  password: string
  address: string
  enable: boolean
}

export const getService = () => json<ServiceRecord>('/api/service')
export const getServePath = () => json<string[]>('/api/serve-path')
export const getWebdav = () => json<WebdavSettings>('/api/sync-settings')

export async function setWebdav(username: string, password: string): Promise<void> {
  await request('/api/sync-settings', { method: 'POST', json: { username, password } })
}

export async function enableWebdav(on: boolean): Promise<void> {
  await request(on ? '/api/sync-enable' : '/api/sync-disable', { method: 'POST' })
}

export async function peerAction(action: 'update' | 'reload' | 'pause' | 'resume', id: number, name?: string): Promise<void> {
  await request(`/api/syncthing-${action}`, { method: 'POST', json: name === undefined ? { id } : { id, name } })
}
