#!/usr/bin/env node
// The fixture desktop's web browser for the sign-in test: headless chromium
// (Debian's, as the page tests use) loads the URL it is given, follows the
// fake sign-in page back to the application's loopback listener, and leaves
// a screenshot and what it saw. With the hold file present it only records
// the URL, as a browser whose user never finishes would.
import { appendFileSync, existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const config = JSON.parse(readFileSync(process.env.SIGN_IN_BROWSER_CONFIG ?? join(here, 'sign-in-browser.json'), 'utf8'));
const url = process.argv[2] ?? '';
const record = (entry) => appendFileSync(config.record, JSON.stringify({ url, ...entry }) + '\n');

if (existsSync(config.hold)) {
  record({ held: true });
  process.exit(0);
}

const { chromium } = await import(pathToFileURL(resolve(here, '../../frontend/node_modules/playwright-core/index.mjs')).href);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(url, { waitUntil: 'load', timeout: 20_000 });
  const shot = join(config.artifacts, `${config.prefix}-browser-${Date.now()}.png`);
  await page.screenshot({ path: shot });
  const seen = await page.evaluate(() => ({
    title: document.title,
    heading: document.querySelector('h1')?.textContent ?? '',
    lang: document.documentElement.lang,
  }));
  record({ finalUrl: page.url().replace(/([?&](token|code)=)[^&#]*/g, '$1…'), shot, ...seen });
} catch (error) {
  record({ error: String(error) });
} finally {
  await browser.close();
}
