// Page tests: the built bundle in Debian's chromium against a mock bridge.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['page-tests/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
