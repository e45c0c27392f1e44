import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The server renders index.html as a template on every request but serves
// the build's assets/ unchanged (and precompressed: scripts/compress-dist.mjs),
// so built asset URLs are plain paths below the server's fixed static path
// (the value of its StaticURL). Chunks import each other relatively.
const STATIC = '/static/'

export default defineConfig({
  plugins: [vue()],
  base: '/static/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsDir: 'assets',
    // Only scripts, style sheets and img/ get correct content types from the
    // server, so small assets are inlined and nothing else is emitted.
    assetsInlineLimit: 100000,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 600,
  },
  experimental: {
    renderBuiltUrl(filename) {
      return STATIC + filename
    },
  },
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
    __INTLIFY_JIT_COMPILATION__: 'true',
    __INTLIFY_DROP_MESSAGE_COMPILER__: 'false',
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
} as any)
