// What the page tests in a real browser share: the page served by Vite from
// the sources, Debian's chromium driven by Playwright, and the calls the
// scripted bridge recorded in `window.__calls`.
import { chromium, type Browser, type Page } from 'playwright-core';
import { createServer, type ViteDevServer } from 'vite';

const FRONTEND = decodeURIComponent(new URL('../..', import.meta.url).pathname);
// Playwright creates the folder; the pictures are there to be looked at.
export const SCREENSHOTS = '/tmp/orvex-page-tests';

export interface PageBrowser {
  browser: Browser;
  address: string;
  close(): Promise<void>;
}

export async function openPageBrowser(): Promise<PageBrowser> {
  const server: ViteDevServer = await createServer({
    root: FRONTEND,
    configFile: `${FRONTEND}vite.config.ts`,
    logLevel: 'silent',
    server: { port: 0, strictPort: false, host: '127.0.0.1' },
  });
  await server.listen();
  const info = server.httpServer?.address();
  if (!info || typeof info === 'string') throw new Error('the page server has no port');
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  return {
    browser,
    address: `http://127.0.0.1:${info.port}/`,
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
}

// The arguments of every call of `command` the scripted bridge received.
export async function callsOf(page: Page, command: string): Promise<Array<Record<string, unknown>>> {
  return page.evaluate(
    (name) => (window as unknown as { __calls: Array<{ command: string; args: Record<string, unknown> }> }).__calls.filter((call) => call.command === name).map((call) => call.args),
    command,
  );
}
