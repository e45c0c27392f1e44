// The application's small store: the session (token and its claims), toasts,
// and the theme.
import { reactive } from 'vue'
import * as api from './api'
import { decodeToken, isExpired, renewDelay, type Claims, type Perm } from './lib/token'
import { i18n, setLocale } from './i18n'

const TOKEN_KEY = 'corvelle.token'

interface Toast {
  id: number
  text: string
  kind: 'info' | 'error'
}

export const state = reactive({
  token: '',
  claims: null as Claims | null,
  toasts: [] as Toast[],
  theme: (localStorage.getItem('corvelle.theme') as 'light' | 'dark' | null) ?? 'auto',
})

let renewTimer: number | undefined
let toastId = 1

function setCookie(token: string): void {
  const secure = location.protocol === 'https:' ? '; Secure' : ''
  if (token) document.cookie = `auth=${token}; Path=/; SameSite=Strict${secure}`
  else document.cookie = `auth=; Path=/; SameSite=Strict; Max-Age=0${secure}`
}

export function setToken(token: string): boolean {
  const claims = decodeToken(token)
  if (!claims || isExpired(claims, Date.now())) {
    clearSession()
    return false
  }
  state.token = token
  state.claims = claims
  localStorage.setItem(TOKEN_KEY, token)
  setCookie(token)
  setLocale(claims.user.locale)
  scheduleRenew()
  return true
}

export function clearSession(): void {
  state.token = ''
  state.claims = null
  localStorage.removeItem(TOKEN_KEY)
  setCookie('')
  if (renewTimer !== undefined) clearTimeout(renewTimer)
  renewTimer = undefined
}

function scheduleRenew(): void {
  if (renewTimer !== undefined) clearTimeout(renewTimer)
  if (!state.claims) return
  // Timers drift while a laptop sleeps: also checked when the page is shown.
  const delay = Math.min(renewDelay(state.claims, Date.now()), 2 ** 31 - 1)
  renewTimer = window.setTimeout(() => void renewNow(), delay)
}

export async function renewNow(): Promise<void> {
  if (!state.token) return
  try {
    setToken(await api.renew())
  } catch (e) {
    if (e instanceof api.ApiError && e.status === 401) return // handled by onUnauthorized
    // A passing network failure: try again in a minute while the token lives.
    if (state.claims && !isExpired(state.claims, Date.now())) {
      renewTimer = window.setTimeout(() => void renewNow(), 60_000)
    }
  }
}

export function restoreSession(): void {
  const token = localStorage.getItem(TOKEN_KEY)
  if (token) setToken(token)
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'visible' || !state.claims) return
  if (isExpired(state.claims, Date.now())) {
    clearSession()
    onSessionEnd()
  } else if (renewDelay(state.claims, Date.now()) === 0) void renewNow()
})

// Set by the router: where to go when the session ends.
export let onSessionEnd: () => void = () => {}
export function setSessionEndHandler(fn: () => void): void {
  onSessionEnd = fn
}

// Another tab signed out or renewed.
window.addEventListener('storage', (e) => {
  if (e.key !== TOKEN_KEY) return
  if (e.newValue) setToken(e.newValue)
  else {
    clearSession()
    onSessionEnd()
  }
})

// Whether the signed-in account has been deleted: the server then answers
// 500 to everything, renewal included. Asked after a 500; the session ends
// with a message that says so.
let checkingAccount: Promise<boolean> | null = null
async function accountMissing(): Promise<boolean> {
  checkingAccount ??= (async () => {
    try {
      const r = await fetch(api.url('/api/renew'), { method: 'POST', headers: { 'X-Auth': state.token } })
      return r.status === 500
    } catch {
      return false
    }
  })()
  const gone = await checkingAccount
  checkingAccount = null
  if (gone && state.token) {
    clearSession()
    notify(i18n.global.t('errors.accountGone'), 'error')
    onSessionEnd()
  }
  return gone
}

api.configureApi(
  () => state.token,
  () => {
    if (!state.token) return
    clearSession()
    notify(i18n.global.t('errors.401'), 'error')
    onSessionEnd()
  },
  accountMissing,
)

export async function signIn(username: string, password: string): Promise<void> {
  setToken(await api.login(username, password))
}

export function signOut(): void {
  clearSession()
  onSessionEnd()
}

export function notify(text: string, kind: 'info' | 'error' = 'info'): void {
  const id = toastId++
  state.toasts.push({ id, text, kind })
  setTimeout(() => {
    const i = state.toasts.findIndex((t) => t.id === id)
    if (i >= 0) state.toasts.splice(i, 1)
  }, kind === 'error' ? 7000 : 3500)
}

// A failure as a sentence for the user, never a raw status line.
export function errorText(e: unknown): string {
  const t = i18n.global.t
  if (e instanceof api.ApiError) {
    const known = [0, 400, 401, 403, 404, 405, 409, 500]
    return known.includes(e.status) ? t(`errors.${e.status}`) : t('errors.other', { status: e.status })
  }
  return t('errors.500')
}

export function showError(e: unknown): void {
  // An ended session has been reported already, once.
  if (e instanceof api.ApiError && e.status === 401) return
  notify(errorText(e), 'error')
}

export function applyTheme(): void {
  const dark =
    state.theme === 'dark' ||
    (state.theme === 'auto' && window.matchMedia?.('(prefers-color-scheme: dark)').matches)
  document.documentElement.dataset.theme = dark ? 'dark' : 'light'
}

export function toggleTheme(): void {
  const dark = document.documentElement.dataset.theme === 'dark'
  state.theme = dark ? 'light' : 'dark'
  localStorage.setItem('corvelle.theme', state.theme)
  applyTheme()
}

export const user = () => state.claims?.user

// What a signed-out page may do: nothing. Views that are still on screen for
// a moment after the session ends read this instead of the claims.
const NO_PERM: Perm = { admin: false, execute: false, create: false, rename: false, modify: false, delete: false, share: false, download: false }
export function currentPerm(): Perm {
  return state.claims?.user.perm ?? NO_PERM
}
