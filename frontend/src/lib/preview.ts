// What the share page can show of a shared file in the browser. The server
// serves videos, raster pictures and PDF under their own types and anything
// else as plain text, so the kind here only picks the viewer.
export type PreviewKind = 'image' | 'video' | 'pdf' | 'text'

const KINDS: [RegExp, PreviewKind][] = [
  [/\.(jpe?g|png|gif|webp)$/i, 'image'],
  [/\.(mp4|m4v|webm|ogv|mov)$/i, 'video'],
  [/\.pdf$/i, 'pdf'],
  [/\.(txt|text|md|markdown|log|csv|tsv|json|xml|ya?ml|toml|ini|conf|cfg|env|sh|bash|py|rb|go|rs|c|h|cc|cpp|hpp|java|kt|js|mjs|ts|vue|css|scss|html?|sql|srt|vtt)$/i, 'text'],
]

export function previewKind(name: string): PreviewKind | null {
  for (const [re, kind] of KINDS) if (re.test(name)) return kind
  return null
}

// Pictures the server makes thumbnails of.
export function hasThumbnail(name: string): boolean {
  return /\.(jpe?g|png|webp|gif|tiff?|svg)$/i.test(name)
}

// A text preview shows the start of the file.
export const TEXT_PREVIEW_BYTES = 64 * 1024

// The first bytes of a text as text: a character cut at the end is dropped
// rather than shown as a replacement sign.
export function textStart(bytes: Uint8Array, whole: boolean): string {
  let end = bytes.length
  if (!whole) {
    // Back up over the continuation bytes of a cut-off UTF-8 sequence.
    let i = end - 1
    while (i >= 0 && i > end - 4 && (bytes[i] & 0xc0) === 0x80) i--
    if (i >= 0) {
      const lead = bytes[i]
      const need = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1
      if (end - i < need) end = i
    }
  }
  return new TextDecoder('utf-8').decode(bytes.subarray(0, end))
}
