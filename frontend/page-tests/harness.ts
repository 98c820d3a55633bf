// Page tests: the built bundle served locally, Debian's chromium, and a mock
// of the shell's page bridge whose commands answer from a scenario.
import { resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { servePage, type PageServer } from './server';

export type Answer =
  | { value: unknown }
  | { error: unknown }
  | { jpeg: { width: number; height: number } }
  | { hold: true };

export interface Scenario {
  commands?: Record<string, Answer | Answer[]>;
  platform?: Record<string, Answer>;
  focused?: boolean;
  storage?: Record<string, string>;
  // false: the page runs outside the shell (no bridge, no start-up reporter)
  bridge?: boolean;
}

// What the conversation view asks of the shell before it shows a session.
export const CONVERSATION_COMMANDS: Record<string, Answer> = {
  get_gateway_diagnostics: { value: { status: 'ready' } },
  set_native_app_language: { value: null },
  set_runtime_log_config: { value: null },
  append_logs: { value: null },
  get_config: { value: { model: 'standin-echo' } },
};

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export const DIST = resolve(import.meta.dirname, '../dist');

// Runs inside the page before its own scripts; must not close over anything.
function installMockBridge(scenario: Scenario): void {
  const w = window as unknown as Record<string, unknown>;
  if (scenario.storage && !sessionStorage.getItem('mock-seeded')) {
    for (const [key, value] of Object.entries(scenario.storage)) localStorage.setItem(key, value);
    sessionStorage.setItem('mock-seeded', '1');
  }
  const mock = {
    calls: [] as Array<{ command: string; args: unknown }>,
    platformCalls: [] as Array<{ operation: string; args: unknown }>,
    startup: [] as Array<{ phase: string; payload: unknown }>,
    listeners: new Map<string, Set<(message: unknown) => void>>(),
    used: new Map<string, number>(),
    fire(event: string, payload: unknown = null) {
      for (const handler of Array.from(mock.listeners.get(event) ?? [])) handler({ event, payload });
    },
  };
  w.__MOCK__ = mock;
  if (scenario.bridge === false) return;

  async function answer(table: Record<string, unknown> | undefined, name: string): Promise<unknown> {
    const entry = table?.[name];
    if (entry === undefined) throw `Unknown command: ${name}`;
    const list = Array.isArray(entry) ? entry : [entry];
    const index = mock.used.get(name) ?? 0;
    mock.used.set(name, index + 1);
    const chosen = list[Math.min(index, list.length - 1)] as Record<string, unknown>;
    if ('error' in chosen) throw chosen.error;
    if ('hold' in chosen) return new Promise(() => {});
    if ('jpeg' in chosen) {
      const { width, height } = chosen.jpeg as { width: number; height: number };
      const canvas = new OffscreenCanvas(width, height);
      const context = canvas.getContext('2d')!;
      const gradient = context.createLinearGradient(0, 0, width, height);
      gradient.addColorStop(0, '#1e3a8a');
      gradient.addColorStop(1, '#10b981');
      context.fillStyle = gradient;
      context.fillRect(0, 0, width, height);
      context.fillStyle = '#ffffff';
      context.font = `${Math.round(height / 10)}px sans-serif`;
      context.fillText('Frozen desktop', width / 10, height / 2);
      const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.8 });
      return new Uint8Array(await blob.arrayBuffer());
    }
    return chosen.value;
  }

  const listen = (event: string, handler: (message: unknown) => void) => {
    if (!mock.listeners.has(event)) mock.listeners.set(event, new Set());
    mock.listeners.get(event)!.add(handler);
    return Promise.resolve(() => {
      mock.listeners.get(event)?.delete(handler);
      return Promise.resolve();
    });
  };
  const platform = (operation: string, args: unknown = {}) => {
    mock.platformCalls.push({ operation, args });
    return scenario.platform?.[operation] ? answer(scenario.platform, operation) : Promise.resolve(null);
  };
  w.__ORVEX_REPORT_STARTUP__ = (phase: string, payload: unknown = {}) => mock.startup.push({ phase, payload });
  w.__ORVEX_BRIDGE__ = {
    invoke(command: string, args: unknown = {}) {
      mock.calls.push({ command, args });
      return answer(scenario.commands, command);
    },
    platform,
    listen,
    once: listen,
    emit: () => Promise.resolve(null),
    app: { name: () => Promise.resolve('Orvex-Test'), version: () => Promise.resolve('3.14.0') },
    window: {
      isFocused: () => Promise.resolve(scenario.focused ?? true),
      label: () => Promise.resolve('main'),
    },
    shell: { open: (target: string) => platform('shell.open', { target }) },
    globalShortcut: {
      register: (shortcut: string) => platform('global_shortcut.register', { shortcut }),
      unregister: (shortcut: string) => platform('global_shortcut.unregister', { shortcut }),
      isRegistered: () => Promise.resolve(false),
    },
  };
}

export interface PageOptions {
  query?: string;
  locale?: string;
  colorScheme?: 'light' | 'dark';
  viewport?: { width: number; height: number };
  scenario?: Scenario;
  // Runs before the page's own scripts, after the mock bridge.
  initScript?: string;
  // The application bundle throws as it is evaluated, or never arrives.
  bundle?: 'throws' | 'missing';
  // Runs before the page is loaded, e.g. to route its requests.
  beforeLoad?(page: Page): Promise<void>;
}

export interface Harness {
  open(options?: PageOptions): Promise<Page>;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  const server: PageServer = await servePage(DIST);
  const browser: Browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  const contexts: BrowserContext[] = [];
  return {
    async open(options = {}) {
      const context = await browser.newContext({
        locale: options.locale ?? 'en-US',
        colorScheme: options.colorScheme ?? 'light',
        viewport: options.viewport ?? { width: 1280, height: 720 },
      });
      contexts.push(context);
      const page = await context.newPage();
      page.on('pageerror', (error) => console.error('[page error]', error));
      await page.addInitScript(installMockBridge, options.scenario ?? {});
      if (options.initScript) await page.addInitScript({ content: options.initScript });
      if (options.bundle === 'throws') {
        await page.route('**/assets/index-*.js', (route) =>
          route.fulfill({ contentType: 'text/javascript', body: "throw new Error('the bundle broke');" }),
        );
      } else if (options.bundle === 'missing') {
        await page.route('**/assets/index-*.js', (route) => route.abort());
      }
      await options.beforeLoad?.(page);
      await page.goto(server.url + 'index.html' + (options.query ?? ''));
      return page;
    },
    async close() {
      for (const context of contexts) await context.close();
      await browser.close();
      await server.close();
    },
  };
}

export function calls(page: Page, command?: string): Promise<Call[]> {
  return page.evaluate(
    (name) => {
      const all = (window as unknown as { __MOCK__: { calls: Call[] } }).__MOCK__.calls;
      return name ? all.filter((call) => call.command === name) : all;
    },
    command ?? null,
  );
}

export function platformCalls(page: Page, operation: string): Promise<Array<{ operation: string; args: Record<string, unknown> }>> {
  return page.evaluate((name) => {
    const all = (window as unknown as { __MOCK__: { platformCalls: Array<{ operation: string; args: Record<string, unknown> }> } })
      .__MOCK__.platformCalls;
    return all.filter((call) => call.operation === name);
  }, operation);
}

export function fire(page: Page, event: string, payload: unknown = null): Promise<void> {
  return page.evaluate(([name, body]) => (window as unknown as { __MOCK__: { fire(e: string, p: unknown): void } }).__MOCK__.fire(name as string, body), [
    event,
    payload,
  ] as const);
}

// Many events in one go, as a flood from the native side arrives.
export function fireAll(page: Page, event: string, payloads: unknown[]): Promise<void> {
  return page.evaluate(
    ([name, bodies]) => {
      const mock = (window as unknown as { __MOCK__: { fire(e: string, p: unknown): void } }).__MOCK__;
      for (const body of bodies as unknown[]) mock.fire(name as string, body);
    },
    [event, payloads] as const,
  );
}

export const SCREENSHOT_DIR = resolve(import.meta.dirname, '../page-screenshots');
