// Which libraries and page sources the page's scripts carry, and whether one
// carries a library the page doesn't use: builds the page once more with
// source maps and reads where every byte of every script came from, the
// entry (what the first screen needs) and each script loaded on demand.
//
//   node bench/page_cost/bundle_libraries.mjs <frontend dir>
//
// Fails when a script holds a package that no declared dependency brings,
// a test source, or when a declared dependency never reaches a script.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { forEachSpan } from './source_map.mjs';

const frontend = resolve(process.argv[2] ?? 'frontend');
const out = mkdtempSync(join(tmpdir(), 'orvex-bundle-'));

function packageOf(source) {
  const at = source.lastIndexOf('node_modules/');
  if (at < 0) return null;
  const parts = source.slice(at + 'node_modules/'.length).split('/');
  return parts[0].startsWith('@') ? `${parts[0]}/${parts[1]}` : parts[0];
}

// The minified bytes of a script by the source each came from.
function bytesBySource(code, map) {
  const bytes = new Map();
  forEachSpan(code, map, (from, to, source) => {
    const name = source < 0 ? "(the bundler's own)" : map.sources[source];
    bytes.set(name, (bytes.get(name) ?? 0) + to - from);
  });
  return bytes;
}

// A package by name, a page source by its folder under src/.
function ownerOf(source) {
  const name = packageOf(source);
  if (name) return name;
  const folder = source.match(/(?:^|\/)src\/([^/]+)\//);
  if (folder) return `src/${folder[1]}/`;
  return source.slice(source.lastIndexOf('/src/') >= 0 ? source.lastIndexOf('/src/') + 1 : source.lastIndexOf('/generated/') + 1);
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
  const scripts = readdirSync(assets).filter((name) => name.endsWith('.js')).sort((a, b) => (a.startsWith('index-') ? -1 : b.startsWith('index-') ? 1 : a.localeCompare(b)));

  const bytesBy = new Map();
  const testSources = [];
  for (const script of scripts) {
    const map = JSON.parse(readFileSync(join(assets, `${script}.map`), 'utf8'));
    map.sources.forEach((source, index) => {
      const size = Buffer.byteLength(map.sourcesContent?.[index] ?? '');
      const owner = packageOf(source) ?? '(the page)';
      bytesBy.set(owner, (bytesBy.get(owner) ?? 0) + size);
      if (!packageOf(source) && (/\.test\.[tj]sx?$/.test(source) || /(^|\/)src\/test\//.test(source))) {
        testSources.push(source);
      }
    });
    const code = readFileSync(join(assets, script), 'utf8');
    const owners = new Map();
    for (const [source, size] of bytesBySource(code, map)) {
      const owner = source === "(the bundler's own)" ? source : ownerOf(source);
      owners.set(owner, (owners.get(owner) ?? 0) + size);
    }
    const kind = script.startsWith('index-') ? 'the entry, loaded for the first screen' : 'loaded when first shown';
    console.log(`${script}: ${Buffer.byteLength(code)} bytes minified (${kind}), by source:`);
    for (const [owner, size] of [...owners].sort((a, b) => b[1] - a[1]).slice(0, 16)) {
      console.log(`  ${owner.padEnd(36)} ${String(size).padStart(8)} ${((100 * size) / code.length).toFixed(1).padStart(5)}%`);
    }
    // JSON imported as JSON.parse of a string literal maps to no source: the
    // bundler's own bytes are mostly those texts.
    const texts = [...code.matchAll(/JSON\.parse\(`(?:[^`\\]|\\.)*`\)/g)].reduce((sum, [literal]) => sum + literal.length, 0);
    if (texts > 0) console.log(`  of the bundler's own, JSON texts parsed from strings: ${texts}`);
  }

  const declared = Object.keys(manifest(frontend).dependencies ?? {});
  const allowed = dependencyClosure(declared);
  const stray = [...bytesBy.keys()].filter((name) => name !== '(the page)' && !allowed.has(name));
  const unbundled = declared.filter((name) => !bytesBy.has(name));

  console.log('libraries in all scripts (source bytes before minifying):');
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
