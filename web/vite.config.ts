import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The server mounts the console under a base it only knows at run time. The
// page shell names its assets under "/__dynamic_base__/" (the server replaces
// that text), and scripts find the other chunks through window.__dynamic_base__.
const PLACEHOLDER = '/__dynamic_base__/'

export default defineConfig({
  base: PLACEHOLDER,
  plugins: [vue()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    chunkSizeWarningLimit: 700,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes('node_modules/chart.js') || id.includes('node_modules/@kurkle')) return 'chart'
          if (id.includes('node_modules/qrcode') || id.includes('node_modules/dijkstrajs')) return 'qrcode'
          return undefined
        },
      },
    },
  },
  experimental: {
    renderBuiltUrl(filename, { hostType }) {
      if (hostType === 'js') return { runtime: `(window.__dynamic_base__||"")+${JSON.stringify('/' + filename)}` }
      if (hostType === 'css') return { relative: true }
      return PLACEHOLDER + filename
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'scripts/**/*.test.mjs'],
    globals: false,
  },
})
