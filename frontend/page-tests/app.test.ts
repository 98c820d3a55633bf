import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, fire, platformCalls, SCREENSHOT_DIR, startHarness, type Harness, type PageOptions, type Scenario } from './harness';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const DESKTOP: Scenario = {
  commands: {
    get_gateway_diagnostics: { value: { status: 'ready' } },
    set_native_app_language: { value: null },
    set_runtime_log_config: { value: null },
    append_logs: { value: null },
  },
};

describe('the application page', () => {
  it('starts in Chinese and reports its start-up phases', async () => {
    const page = await harness.open({ scenario: DESKTOP });
    await page.getByRole('heading', { name: '今天想做点什么？' }).waitFor();
    await page.waitForFunction(() => window.__ORVEX_BOOTSTRAP_RENDERED__ === true);
    const phases = await page.evaluate(() =>
      (window as unknown as { __MOCK__: { startup: Array<{ phase: string }> } }).__MOCK__.startup.map((r) => r.phase),
    );
    expect(phases).toEqual(['react.module_evaluated', 'react.bootstrap_started', 'react.commit_scheduled', 'react.first_frame']);
    // the first frame already holds the application, not an empty root
    const firstFrame = await page.evaluate(
      () =>
        (window as unknown as { __MOCK__: { startup: Array<{ phase: string; payload: unknown }> } }).__MOCK__.startup.find(
          (r) => r.phase === 'react.first_frame',
        )?.payload,
    );
    expect(firstFrame).toEqual({ rootChildCount: 1 });
    expect(await page.evaluate(() => window.__ORVEX_DESKTOP_E2E_BUILD_MARKER__)).toBe(
      'orvex-desktop-e2e-frontend:disabled',
    );
    expect((await calls(page, 'set_native_app_language')).map((c) => c.args)).toEqual([{ language: 'zh' }]);
    await page.getByText('Gateway 已就绪').waitFor();
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(false);
    await page.screenshot({ path: `${SCREENSHOT_DIR}/app-zh.png` });
  });

  it('starts the page-long services after the first frame', async () => {
    const page = await harness.open({
      scenario: DESKTOP,
      initScript: `(() => {
        const bridge = window.__ORVEX_BRIDGE__;
        const invoke = bridge.invoke;
        bridge.invoke = (command, args) => {
          if (command === 'set_native_app_language') window.__LANGUAGE_SENT_AFTER__ = window.__MOCK__.startup.map((r) => r.phase);
          return invoke.call(bridge, command, args);
        };
      })();`,
    });
    const after = await page.waitForFunction(() => (window as unknown as { __LANGUAGE_SENT_AFTER__?: string[] }).__LANGUAGE_SENT_AFTER__);
    expect(await after.jsonValue()).toContain('react.first_frame');
    await page.getByText('Gateway 已就绪').waitFor();
  });

  it('starts in the stored English, its texts already on the first frame', async () => {
    const page = await harness.open({
      scenario: { ...DESKTOP, storage: { 'orvex-ui': JSON.stringify({ language: 'en' }) } },
      initScript: `(() => {
        const report = window.__ORVEX_REPORT_STARTUP__;
        window.__ORVEX_REPORT_STARTUP__ = (phase, payload) => {
          if (phase === 'react.first_frame') window.__FIRST_FRAME_HEADING__ = document.querySelector('.start-heading')?.textContent;
          report(phase, payload);
        };
      })();`,
    });
    const heading = await page.waitForFunction(() => (window as unknown as { __FIRST_FRAME_HEADING__?: string }).__FIRST_FRAME_HEADING__);
    expect(await heading.jsonValue()).toBe('What should we work on?');
  });

  it('starts in Chinese when the stored English texts do not arrive', async () => {
    const page = await harness.open({
      scenario: { ...DESKTOP, storage: { 'orvex-ui': JSON.stringify({ language: 'en' }) } },
      beforeLoad: async (opened) => {
        await opened.route('**/assets/messages.en-*.js', (route) => route.abort());
      },
    });
    await page.getByRole('heading', { name: '今天想做点什么？' }).waitFor();
    await page.waitForFunction(() => window.__ORVEX_BOOTSTRAP_RENDERED__ === true);
  });

  it('switches to English, tells the native side and keeps it across a reload', async () => {
    const page = await harness.open({ scenario: DESKTOP });
    await page.getByRole('button', { name: '设置' }).first().click();
    await page.getByText('English').click();
    await page.getByRole('heading', { name: 'What should we work on?' }).waitFor();
    expect((await calls(page, 'set_native_app_language')).map((c) => c.args)).toEqual([
      { language: 'zh' },
      { language: 'en' },
    ]);
    await page.screenshot({ path: `${SCREENSHOT_DIR}/settings-en.png` });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('orvex-ui') ?? '{}').language === 'en');
    await page.reload();
    await page.getByRole('heading', { name: 'What should we work on?' }).waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/app-en.png` });
  });

  it('puts the dark class on before the first paint for a system theme under a dark preference', async () => {
    const page = await harness.open({
      colorScheme: 'dark',
      scenario: { ...DESKTOP, storage: { 'orvex-ui': JSON.stringify({ theme: 'system', language: 'en' }) } },
    });
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true);
    await page.getByRole('heading', { name: 'What should we work on?' }).waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/app-dark.png` });
  });

  it('renders outside the shell and reports nothing', async () => {
    const page = await harness.open({ scenario: { bridge: false } });
    await page.getByRole('heading', { name: '今天想做点什么？' }).waitFor();
    await page.getByText('桌面端不可用').waitFor();
    await page.waitForTimeout(5_300);
    // the fallback panel never replaces a rendered application
    expect(await page.getByRole('heading', { name: 'Orvex 启动中' }).count()).toBe(0);
  });

  it('opens links to other sites with the system and follows fragments', async () => {
    const page = await harness.open({ scenario: DESKTOP });
    await page.getByRole('heading', { name: '今天想做点什么？' }).waitFor();
    const start = page.url();
    await page.evaluate(() => {
      const main = document.querySelector('main')!;
      main.insertAdjacentHTML(
        'beforeend',
        '<a id="out" href="https://example.com/docs">docs</a> <a id="local" href="/other.html">other</a> ' +
          '<a id="frag" href="#part">part</a><div id="part">part</div>',
      );
    });
    await page.click('#out');
    await page.click('#local');
    expect(page.url()).toBe(start);
    expect((await platformCalls(page, 'shell.open')).map((c) => c.args)).toEqual([{ target: 'https://example.com/docs' }]);
    await page.click('#frag');
    expect(page.url()).toBe(`${start}#part`);
  });

  it('delivers logs in batches through append_logs, folding repeats', async () => {
    const page = await harness.open({ scenario: DESKTOP });
    await page.getByRole('heading', { name: '今天想做点什么？' }).waitFor();
    await page.evaluate(() => {
      for (let i = 0; i < 20; i += 1) console.warn('[probe] probe.repeat same warning');
    });
    await page.waitForFunction(() =>
      (window as unknown as { __MOCK__: { calls: Array<{ command: string; args: { entries?: Array<{ event: string }> } }> } })
        .__MOCK__.calls.some((c) => c.command === 'append_logs' && c.args.entries?.some((e) => e.event === 'probe.repeat')),
    );
    const entries = (await calls(page, 'append_logs')).flatMap((c) => c.args.entries as Array<Record<string, unknown>>);
    const index = entries.findIndex((e) => e.event === 'probe.repeat');
    expect(entries.filter((e) => e.event === 'probe.repeat')).toHaveLength(1);
    expect(entries[index]).toMatchObject({ source: 'frontend', component: 'probe', level: 'warn', message: 'same warning' });
    expect(entries[index + 1]).toMatchObject({ event: 'log.repeated', data: { repeatCount: 19 } });
    expect((await calls(page, 'set_runtime_log_config'))[0].args).toEqual({
      logToFile: true,
      logLevels: ['audit', 'error', 'warn', 'info'],
    });
  });

  it('registers the screenshot shortcut system-wide only while the window lacks the focus', async () => {
    const page = await harness.open({ scenario: { ...DESKTOP, focused: false } });
    await page.getByRole('heading', { name: '今天想做点什么？' }).waitFor();
    await page.waitForFunction(() =>
      (window as unknown as { __MOCK__: { platformCalls: Array<{ operation: string }> } }).__MOCK__.platformCalls.some(
        (c) => c.operation === 'global_shortcut.register',
      ),
    );
    expect((await platformCalls(page, 'global_shortcut.register')).map((c) => c.args)).toEqual([
      { shortcut: 'Alt+Shift+KeyA' },
    ]);
    await page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
    await page.waitForFunction(() =>
      (window as unknown as { __MOCK__: { platformCalls: Array<{ operation: string }> } }).__MOCK__.platformCalls.some(
        (c) => c.operation === 'global_shortcut.unregister',
      ),
    );
  });

  it('hands a finished screenshot to the idle composer instead of discarding it', async () => {
    const page = await harness.open({
      scenario: { commands: { ...DESKTOP.commands, discard_screenshot_attachment: { value: null } } },
    });
    await page.getByRole('heading', { name: '今天想做点什么？' }).waitFor();
    await fire(page, 'screenshot:capture-completed', { path: '/tmp/shot.png' });
    await page.waitForTimeout(500);
    expect(await calls(page, 'discard_screenshot_attachment')).toEqual([]);
  });

  it('has the theme class in place at the first frame', async () => {
    // the first animation frame runs before the first paint
    const page = await harness.open({
      colorScheme: 'dark',
      initScript: `requestAnimationFrame(() => { window.__DARK_AT_FIRST_FRAME__ = document.documentElement.classList.contains('dark'); });`,
      scenario: DESKTOP,
    });
    await page.waitForFunction(() => window.__ORVEX_BOOTSTRAP_RENDERED__ === true);
    expect(await page.evaluate(() => (window as unknown as { __DARK_AT_FIRST_FRAME__: boolean }).__DARK_AT_FIRST_FRAME__)).toBe(true);
  });

  it.each([
    ['a bundle that throws', { bundle: 'throws' as const }, 'Orvex 启动失败', 'the bundle broke', 'fallback-error.png'],
    ['a bundle that never arrives', { bundle: 'missing' as const }, 'Orvex 启动中', 'React 入口尚未完成挂载。', 'fallback-pending.png'],
    [
      'a render that fails',
      { initScript: `window.matchMedia = () => { throw new Error('no colour scheme'); };` },
      'Orvex 启动失败',
      '前端入口在初始化阶段抛错，未能完成 React 挂载。',
      'fallback-render.png',
    ],
  ] as Array<[string, PageOptions, string, string, string]>)('shows a fallback panel for %s', async (_, options, title, detail, shot) => {
    const page = await harness.open({ scenario: DESKTOP, ...options });
    await page.getByRole('heading', { name: title }).waitFor({ timeout: 10_000 });
    await page.getByText(detail).first().waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/${shot}` });
    if (!options.initScript) return;
    await page.waitForFunction(() => (window as unknown as { __MOCK__: { calls: Array<{ command: string; args: { entries?: Array<{ event: string }> } }> } })
      .__MOCK__.calls.some((call) => call.command === 'append_logs' && call.args.entries?.some((entry) => entry.event === 'bootstrap.fatal')));
  });

  it('shows the Gateway diagnostics in the debug panel and the diagnostics settings', async () => {
    const page = await harness.open({
      scenario: {
        commands: {
          ...DESKTOP.commands,
          get_gateway_diagnostics: { value: { status: 'ready', pid: 4242, restarts: 0 } },
          get_log_paths: { value: { appHome: '/home/u/.orvex', logDir: '/home/u/.orvex/logs', appLogPath: '/home/u/.orvex/logs/x.log' } },
        },
        storage: { 'orvex-ui': JSON.stringify({ language: 'en' }) },
      },
    });
    await page.getByRole('heading', { name: 'What should we work on?' }).waitFor();
    await page.keyboard.press('Control+Shift+KeyD');
    await page.getByTestId('gateway-diagnostics').getByText('"pid": 4242').waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/debug-panel.png` });
    await page.keyboard.press('Control+Comma');
    await page.getByTestId('log-folder').getByText('/home/u/.orvex/logs').waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/settings-diagnostics.png` });
  });
});
