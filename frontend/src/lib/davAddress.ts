// The WebDAV address as each desktop's "connect to a server" field takes it.
// The server names it without a scheme ("host/sync"): it is reached the way
// the page is, so a page served over HTTPS gives https:// (and davs:// for
// the Linux file managers, GNOME Files and KDE Dolphin); a page on plain
// HTTP (a local address) gives http:// and dav://.
export interface DavAddresses {
  windows: string
  macos: string
  linux: string
}

export function davAddresses(address: string, pageProtocol: string): DavAddresses {
  const given = /^([a-z][a-z0-9+.-]*):\/\/(.*)$/i.exec(address)
  const secure = given ? /^(https|davs|webdavs)$/i.test(given[1]) : pageProtocol === 'https:'
  const rest = given ? given[2] : address
  const web = (secure ? 'https://' : 'http://') + rest
  return { windows: web, macos: web, linux: (secure ? 'davs://' : 'dav://') + rest }
}
