// Builds the React floor's script with the page's own bundler, its settings
// and its copy of React, into one minified file:
//
//   node bench/page_cost/react_floor.mjs <frontend dir> <output file>
import { copyFileSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const frontend = resolve(process.argv[2] ?? 'frontend');
const output = resolve(process.argv[3] ?? 'react_floor.js');
const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(frontend, 'package.json'));
const { build } = await import(require.resolve('vite'));
const { default: react } = await import(require.resolve('@vitejs/plugin-react'));
const out = mkdtempSync(join(tmpdir(), 'orvex-react-floor-'));

try {
  await build({
    configFile: false,
    root: join(here, 'react_floor'),
    logLevel: 'warn',
    plugins: [react()],
    // The entry lies outside the page's tree: React comes from the page's.
    resolve: { alias: { react: join(frontend, 'node_modules/react'), 'react-dom': join(frontend, 'node_modules/react-dom') } },
    build: {
      outDir: out,
      emptyOutDir: true,
      modulePreload: false,
      rolldownOptions: { input: join(here, 'react_floor/main.jsx'), output: { entryFileNames: 'floor.js' } },
    },
  });
  const [script] = readdirSync(out).filter((name) => name.endsWith('.js'));
  copyFileSync(join(out, script), output);
} finally {
  rmSync(out, { recursive: true, force: true });
}
