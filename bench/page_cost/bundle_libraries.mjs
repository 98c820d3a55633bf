// Which libraries the page's single bundle carries, and whether it carries
// one the page doesn't use: builds the page once more with a source map and
// reads where every byte of the bundle came from.
//
//   node bench/page_cost/bundle_libraries.mjs <frontend dir>
//
// Fails when the bundle holds a package that no declared dependency brings,
// a test source, or when a declared dependency never reaches the bundle.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const frontend = resolve(process.argv[2] ?? 'frontend');
const out = mkdtempSync(join(tmpdir(), 'orvex-bundle-'));

function packageOf(source) {
  const at = source.lastIndexOf('node_modules/');
  if (at < 0) return null;
  const parts = source.slice(at + 'node_modules/'.length).split('/');
  return parts[0].startsWith('@') ? `${parts[0]}/${parts[1]}` : parts[0];
}

function manifest(dir) {
  return JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
}

// The declared dependencies and everything they depend on in turn.
function dependencyClosure(declared) {
  const seen = new Set();
  const queue = [...declared];
  while (queue.length > 0) {
    const name = queue.pop();
    if (seen.has(name)) continue;
    seen.add(name);
    try {
      queue.push(...Object.keys(manifest(join(frontend, 'node_modules', name)).dependencies ?? {}));
    } catch {
      // an optional dependency that is not installed
    }
  }
  return seen;
}

try {
  execFileSync('node', ['scripts/command-wrappers.mjs'], { cwd: frontend, stdio: 'inherit' });
  execFileSync('npx', ['vite', 'build', '--sourcemap', '--outDir', out, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: frontend,
    stdio: 'inherit',
  });
  const assets = join(out, 'assets');
  const mapFile = readdirSync(assets).find((name) => /^index-.*\.js\.map$/.test(name));
  const map = JSON.parse(readFileSync(join(assets, mapFile), 'utf8'));

  const bytesBy = new Map();
  const testSources = [];
  map.sources.forEach((source, index) => {
    const size = Buffer.byteLength(map.sourcesContent?.[index] ?? '');
    const owner = packageOf(source) ?? '(the page)';
    bytesBy.set(owner, (bytesBy.get(owner) ?? 0) + size);
    if (!packageOf(source) && (/\.test\.[tj]sx?$/.test(source) || /(^|\/)src\/test\//.test(source))) {
      testSources.push(source);
    }
  });

  const declared = Object.keys(manifest(frontend).dependencies ?? {});
  const allowed = dependencyClosure(declared);
  const stray = [...bytesBy.keys()].filter((name) => name !== '(the page)' && !allowed.has(name));
  const unbundled = declared.filter((name) => !bytesBy.has(name));

  console.log('libraries in the bundle (source bytes before minifying):');
  for (const [name, bytes] of [...bytesBy].sort((a, b) => b[1] - a[1])) {
    console.log(`  ${name.padEnd(28)} ${String(bytes).padStart(10)}`);
  }
  console.log(`declared dependencies: ${declared.join(', ')}`);
  console.log(`packages no declared dependency brings: ${stray.join(', ') || 'none'}`);
  console.log(`declared dependencies the bundle lacks (unused): ${unbundled.join(', ') || 'none'}`);
  console.log(`test sources in the bundle: ${testSources.join(', ') || 'none'}`);
  process.exitCode = stray.length + unbundled.length + testSources.length > 0 ? 1 : 0;
} finally {
  rmSync(out, { recursive: true, force: true });
}
