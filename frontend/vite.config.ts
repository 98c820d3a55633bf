/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// One entry script, a script per view the first screen does not show, and
// one style sheet, addressed relative to the document, so the native side can
// serve the output from its own scheme.
export default defineConfig({
  base: './',
  plugins: [react()],
  server: { port: 1420, strictPort: true },
  // Large JSON as one JSON.parse of a string, which the engine reads far
  // faster than the same object as a literal; a default import only.
  json: { stringify: 'auto', namedExports: false },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (asset) =>
          asset.names?.some((name) => name.endsWith('.css')) ? 'assets/style-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    // Rendering the whole page in jsdom is slow on a loaded machine.
    testTimeout: 20000,
  },
});
