// Runtime values the server writes into index.html.
interface ServerConfig {
  BaseURL: string
  Name: string
  StaticURL: string
  Version: string
}

const raw = (window as unknown as { CorvelleConfig?: Partial<ServerConfig> }).CorvelleConfig ?? {}

export const config: ServerConfig = {
  BaseURL: raw.BaseURL ?? '',
  Name: raw.Name ?? 'Tavlo',
  StaticURL: raw.StaticURL ?? '/static',
  Version: raw.Version ?? '',
}
