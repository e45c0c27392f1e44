// What a share link's public page needs to know about download counting.
// The server lets a link serve one download, two when the User-Agent's
// system (the first part in parentheses) names Android. A download that
// finds the link used up deletes it and is redirected to the link's page.

export function downloadsAllowed(userAgent: string): number {
  const open = userAgent.indexOf('(')
  if (open < 0) return 1
  const close = userAgent.indexOf(')', open)
  const os = userAgent.slice(open + 1, close < 0 ? undefined : close).toLowerCase()
  return os.includes('android') ? 2 : 1
}

// Whether this page was reached through a redirect: the only one that leads
// to a link's page is the answer to a download of a used-up link (a reload
// of the page afterwards is no longer redirected).
export function reachedByRedirect(nav: { redirectCount: number } | undefined): boolean {
  return !!nav && nav.redirectCount > 0
}

// A link's state as its owner sees it, from what the server keeps of it: its
// expiry and the downloads served so far. A used-up link is still listed
// until a download finds it used up; an expired one until the list is read
// again.
export interface LinkState {
  state: 'active' | 'expired' | 'usedUp'
  left: number // downloads left for most visitors
  leftAndroid: number // and for Android devices
}

export function linkState(link: { expire: number; download_count: number }, nowSeconds: number): LinkState {
  const left = Math.max(0, 1 - link.download_count)
  const leftAndroid = Math.max(0, 2 - link.download_count)
  if (link.expire !== 0 && link.expire <= nowSeconds) return { state: 'expired', left, leftAndroid }
  return { state: left > 0 ? 'active' : 'usedUp', left, leftAndroid }
}
