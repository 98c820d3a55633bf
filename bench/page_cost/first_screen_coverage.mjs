// What of the entry script the first screen runs: builds the page with
// source maps, loads it in Debian's chromium as a first start does (no
// shell, Chinese or the stored English) up to its first frame, and prints
// for each source the entry's bytes and those of functions never called by
// then, which could wait for a script of their own.
//
//   node bench/page_cost/first_screen_coverage.mjs <frontend dir> [zh|en]
//
// The build needs ORVEX_COMMAND_WRAPPERS as the page's build does.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { forEachSpan } from './source_map.mjs';

const frontend = resolve(process.argv[2] ?? 'frontend');
const language = process.argv[3] ?? 'zh';
const out = mkdtempSync(join(tmpdir(), 'orvex-coverage-'));
const { chromium } = createRequire(join(frontend, 'package.json'))('playwright-core');

// The source of every character of the script, by index into map.sources
// (-1: the bundler's own).
function sourceOfEachCharacter(code, map) {
  const owners = new Int32Array(code.length).fill(-1);
  forEachSpan(code, map, (from, to, owner) => owners.fill(owner, from, to));
  return owners;
}

const server = createServer((request, response) => {
  const path = new URL(request.url, 'http://page').pathname;
  try {
    const body = readFileSync(join(out, path === '/' ? 'index.html' : path));
    const type = { '.js': 'text/javascript', '.css': 'text/css' }[extname(path)] ?? 'text/html';
    response.writeHead(200, { 'content-type': type }).end(body);
  } catch {
    response.writeHead(404).end();
  }
});
let browser;
try {
  execFileSync('npx', ['vite', 'build', '--sourcemap', '--outDir', out, '--emptyOutDir', '--logLevel', 'warn'], { cwd: frontend, stdio: 'inherit' });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  const page = await browser.newPage();
  await page.addInitScript((stored) => {
    if (stored !== 'zh') localStorage.setItem('orvex-ui', JSON.stringify({ language: stored }));
    window.__ORVEX_REPORT_STARTUP__ = (phase) => {
      if (phase === 'react.first_frame') window.__FIRST_FRAME__ = true;
    };
  }, language);
  const session = await page.context().newCDPSession(page);
  await session.send('Profiler.enable');
  await session.send('Profiler.startPreciseCoverage', { callCount: true, detailed: false });
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await page.waitForFunction(() => window.__FIRST_FRAME__ === true);
  const { result } = await session.send('Profiler.takePreciseCoverage');

  const entry = readdirSync(join(out, 'assets')).find((name) => name.startsWith('index-') && name.endsWith('.js'));
  const code = readFileSync(join(out, 'assets', entry), 'utf8');
  const map = JSON.parse(readFileSync(join(out, 'assets', `${entry}.map`), 'utf8'));
  const owners = sourceOfEachCharacter(code, map);
  // Outer functions come first, so an inner function's count overrides its outer one's.
  const ran = new Uint8Array(code.length);
  for (const fn of result.find((script) => script.url.endsWith(entry)).functions) {
    for (const range of fn.ranges) ran.fill(range.count > 0 ? 1 : 0, range.startOffset, range.endOffset);
  }
  const bySource = new Map();
  for (let at = 0; at < code.length; at++) {
    const name = owners[at] < 0 ? "(the bundler's own)" : map.sources[owners[at]].replace(/^.*?((?:src|generated|node_modules)\/)/, '$1');
    const sizes = bySource.get(name) ?? [0, 0];
    sizes[0] += 1;
    if (!ran[at]) sizes[1] += 1;
    bySource.set(name, sizes);
  }
  const rows = [...bySource].sort((a, b) => b[1][1] - a[1][1]);
  const unrun = rows.reduce((sum, [, sizes]) => sum + sizes[1], 0);
  console.log(`${entry}: ${code.length} characters, ${unrun} in functions the first screen (${language}) has not called by its first frame`);
  console.log(`  ${'source'.padEnd(58)} ${'entry'.padStart(8)} ${'not run'.padStart(8)}`);
  for (const [name, [all, notRun]] of rows.slice(0, 30)) console.log(`  ${name.padEnd(58)} ${String(all).padStart(8)} ${String(notRun).padStart(8)}`);
} finally {
  await browser?.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}
