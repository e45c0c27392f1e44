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
