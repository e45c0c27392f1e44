import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The server renders index.html, scripts and style sheets as templates on
// every request: built asset URLs start with the StaticURL action, which the
// server replaces by its static path. Chunks import each other relatively.
const STATIC = '[{[ .StaticURL ]}]/'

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
