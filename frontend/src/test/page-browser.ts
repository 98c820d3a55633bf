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

type PageHandler = (message: { event: string; payload: unknown }) => void;
type CommandTable = Record<string, (args: Record<string, unknown>) => unknown>;

// What a test's own init script gets from installBridgeCore.
export interface ScriptedBridge {
  // Delivers a native event to the page's listeners.
  fire(event: string, payload: unknown): void;
  // A "gateway:frame" event carrying one Gateway event frame.
  frame(name: string, data: Record<string, unknown>): void;
  // Runs the steps one after another, `gap` ms apart.
  later(steps: Array<() => void>, gap?: number): void;
  // The commands the bridge answers from; the others answer null.
  serve(commands: CommandTable): void;
}

// Runs in the page before its scripts, so it is serialised and must not
// close over anything: the page bridge of a scripted native side, recording
// every call in `window.__calls` and handing `window.__scriptedBridge` to the
// test's own init script, which serves its commands through it.
export function installBridgeCore() {
  const listeners = new Map<string, Set<PageHandler>>();
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  let commands: CommandTable = {};
  let sequence = 0;
  const fire = (event: string, payload: unknown) => {
    for (const handler of Array.from(listeners.get(event) ?? [])) handler({ event, payload });
  };
  const scripted: ScriptedBridge = {
    fire,
    frame: (name, data) =>
      fire('gateway:frame', { pid: 4242, frame: { type: 'event', protocolVersion: '1', id: `event_${++sequence}`, payload: { name, data } } }),
    later: (steps, gap = 40) => steps.forEach((step, index) => setTimeout(step, gap * (index + 1))),
    serve: (table) => {
      commands = table;
    },
  };
  // With an identity service named, a local sign-in with any name answers the
  // token "tok" for the user "u1" of the company "c1", unless the test serves
  // these commands itself.
  const signIn: CommandTable = {
    nemora_local_login: () => 'tok',
    nemora_current_user: (args) => {
      if (!args.token) throw 'Nemora auth token is empty';
      return { data: { id: 'u1', name: 'Mei', company_id: 'c1' } };
    },
    set_config_snapshot: () => null,
  };
  const bridge = {
    invoke(command: string, args: Record<string, unknown> = {}) {
      calls.push({ command, args });
      const handler = commands[command] ?? (localStorage.getItem('orvex_auth_api_base') ? signIn[command] : undefined);
      try {
        return Promise.resolve(handler ? handler(args) : null);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    platform: () => Promise.resolve(null),
    listen(event: string, handler: PageHandler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(handler);
        return Promise.resolve();
      });
    },
    once(event: string, handler: PageHandler) {
      return bridge.listen(event, handler);
    },
    emit: () => Promise.resolve(null),
    app: { name: () => Promise.resolve('Orvex-Test'), version: () => Promise.resolve('3.14.0') },
  };
  Object.defineProperty(window, '__ORVEX_BRIDGE__', { value: bridge });
  Object.defineProperty(window, '__calls', { value: calls });
  Object.defineProperty(window, '__scriptedBridge', { value: scripted });
  localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en' }));
}

// A fresh page with the scripted bridge and the test's own init script,
// opened at the page; `errors` gathers what the page throws. `signedIn`: an
// identity service at a test address, signed in to through the dialog.
export async function openScriptedPage(
  pages: PageBrowser,
  script: () => void,
  viewport: { width: number; height: number },
  { signedIn = false }: { signedIn?: boolean } = {},
): Promise<{ page: Page; errors: string[] }> {
  const page = await pages.browser.newPage({ viewport });
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(installBridgeCore);
  if (signedIn) await page.addInitScript(() => localStorage.setItem('orvex_auth_api_base', 'http://127.0.0.1:9'));
  await page.addInitScript(script);
  await page.goto(pages.address);
  if (signedIn) {
    await page.locator('input[name="username"]').fill('mei');
    await page.locator('input[name="password"]').fill('secret');
    await page.locator('input[name="password"]').press('Enter');
    await page.getByTestId('signed-in-user').waitFor();
  }
  return { page, errors };
}
