import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge } from './test/mock-bridge';
import { cleanUpApps, renderApp as render, typeInto } from './test/render-app';

function press(code: string, init: KeyboardEventInit = {}): void {
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { code, bubbles: true, cancelable: true, ...init }));
  });
}

const button = (page: HTMLElement, text: string) =>
  Array.from(page.querySelectorAll('button')).find((element) => element.textContent === text)!;

// Each test gets fresh page state (preferences, page state) from a fresh
// module graph; the first import pays for the transforms.
beforeAll(async () => {
  await import('./App');
}, 60_000);
beforeEach(() => {
  vi.resetModules();
});
afterEach(cleanUpApps);

describe('App', { timeout: 20_000 }, () => {
  it('starts in Chinese with drag regions and a missing desktop', async () => {
    const page = await render();
    expect(page.querySelector('.start-heading')?.textContent).toBe('今天想做点什么？');
    expect(page.querySelector('.title-bar')?.hasAttribute('data-orvex-drag-region')).toBe(true);
    // no shell, so no window buttons to keep clear of
    expect(page.querySelector('.title-bar')?.classList.contains('inset')).toBe(false);
    expect(page.querySelector('.brand')?.hasAttribute('data-orvex-drag-region')).toBe(true);
    expect(page.querySelector('[data-testid=bridge-status]')?.getAttribute('data-state')).toBe('unavailable');
    expect(page.querySelector('[data-testid=active-mode]')?.textContent).toBe('协作');
  });

  it('shows the stored language, the connected desktop and its version, and switches modes', async () => {
    localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en' }));
    installMockBridge();
    const page = await render();
    expect(page.querySelector('[data-testid=bridge-status]')?.textContent).toBe('Desktop connected');
    expect(page.querySelector('.version')?.textContent).toBe('v3.14.0');
    expect(page.querySelector('.title-bar')?.classList.contains('inset')).toBe(true);
    const code = button(page, 'Code');
    await act(async () => code.click());
    expect(page.querySelector('[data-testid=active-mode]')?.textContent).toBe('Code');
    expect(code.getAttribute('aria-pressed')).toBe('true');
  });

  it('switches the language in the settings and keeps it', async () => {
    vi.useFakeTimers();
    try {
      const page = await render();
      await act(async () => button(page, '设置').click());
      const english = page.querySelector<HTMLInputElement>('input[value=en]')!;
      await act(async () => english.click());
      // English's texts are a script of their own: the page switches once they are in
      const { loadLanguage } = await import('./i18n');
      await act(() => loadLanguage('en'));
      expect(page.querySelector('.start-heading')?.textContent).toBe('What should we work on?');
      vi.advanceTimersByTime(100);
      expect(JSON.parse(localStorage.getItem('orvex-ui')!).language).toBe('en');
    } finally {
      vi.useRealTimers();
    }
  });

  it('acts on the page keys: modes, sidebar, settings and Escape', async () => {
    const page = await render();
    press('Digit2', { ctrlKey: true });
    expect(page.querySelector('[data-testid=active-mode]')?.textContent).toBe('代码');
    press('Digit1', { ctrlKey: true });
    expect(page.querySelector('[data-testid=active-mode]')?.textContent).toBe('协作');
    press('KeyB', { ctrlKey: true });
    expect(page.querySelector('.sidebar')).toBeNull();
    press('Comma', { ctrlKey: true });
    expect(page.querySelector('[role=dialog]')).not.toBeNull();
    press('Escape');
    expect(page.querySelector('[role=dialog]')).toBeNull();
  });

  it('sends abort_cua for the active session on Mod+Shift+2', async () => {
    const mock = installMockBridge({ abort_cua: () => null });
    const page = await render();
    const { setActiveSession } = await import('./app/page-state');
    press('Digit2', { ctrlKey: true, shiftKey: true });
    expect(mock.calls.filter((call) => call.command === 'abort_cua')).toHaveLength(0);
    setActiveSession('cowork', { sessionId: 's-1', streaming: true });
    press('Digit2', { ctrlKey: true, shiftKey: true });
    expect(mock.calls.filter((call) => call.command === 'abort_cua')).toEqual([
      { command: 'abort_cua', args: { sessionId: 's-1' } },
    ]);
    expect(page.querySelector('[data-testid=active-mode]')?.textContent).toBe('协作');
  });

  it('tells that no composer takes a screenshot', async () => {
    const mock = installMockBridge({ start_screenshot_capture: () => null });
    const page = await render();
    const { setScreenshotTarget } = await import('./app/page-state');
    // The conversation view's composer takes screenshots; take it away.
    setScreenshotTarget(null);
    press('KeyA', { altKey: true, shiftKey: true });
    await act(async () => {});
    expect(page.querySelector('.toast')?.textContent).toContain('当前场景不支持截图附件');
    expect(mock.calls.some((call) => call.command === 'start_screenshot_capture')).toBe(false);

    setScreenshotTarget(() => true);
    press('KeyA', { altKey: true, shiftKey: true });
    await act(async () => {});
    expect(mock.calls.some((call) => call.command === 'start_screenshot_capture')).toBe(true);
  });

  it('applies the theme and font size from the display settings at once', async () => {
    localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en', theme: 'light' }));
    const page = await render();
    await act(async () => button(page, 'Settings').click());
    await act(async () => page.querySelector<HTMLInputElement>('input[name=theme][value=dark]')!.click());
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    await act(async () => page.querySelector<HTMLInputElement>('input[name=theme][value=light]')!.click());
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    const size = page.querySelector<HTMLInputElement>('input[type=range]')!;
    expect([size.min, size.max, size.value]).toEqual(['12', '18', '14']);
    await typeInto(size, '17');
    expect(page.querySelector<HTMLElement>('.app-frame')!.style.fontSize).toBe('17px');
  });

  it('saves the log levels, shows version and log folder, and exports the recent logs', async () => {
    localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en' }));
    const mock = installMockBridge({
      get_log_paths: () => ({ appHome: '/h/.orvex', logDir: '/h/.orvex/logs', appLogPath: '/h/.orvex/logs/a.log' }),
      set_runtime_log_config: (args) => ({ logToFile: true, logLevels: args.logLevels }),
      append_logs: () => null,
      get_recent_runtime_logs: () => [
        { fileName: 'a.log', bytes: Array.from(new TextEncoder().encode('{"e":1}\n')), lineCount: 1 },
        { fileName: 'b.log', bytes: Array.from(new TextEncoder().encode('{"e":2}\n{"e":3}\n')), lineCount: 2 },
      ],
    });
    const written: Array<{ path: string; text: string }> = [];
    mock.bridge.fs = {
      writeFile: (path, data) => {
        written.push({ path, text: new TextDecoder().decode(data) });
        return Promise.resolve();
      },
    };
    const page = await render();
    await act(async () => button(page, 'Settings').click());
    await act(async () => {});
    expect(page.querySelector('[data-testid=log-folder]')?.textContent).toBe('/h/.orvex/logs');
    expect(page.querySelector('[data-testid=app-version]')?.textContent).toBe('3.14.0');

    const debug = Array.from(page.querySelectorAll<HTMLLabelElement>('.level-list label')).find(
      (label) => label.textContent === 'debug',
    )!;
    await act(async () => debug.querySelector('input')!.click());
    await act(async () => button(page, 'Save').click());
    expect(localStorage.getItem('orvex_log_levels')).toBe('audit,error,warn,info,debug');
    expect(localStorage.getItem('orvex_log_to_file')).toBe('true');
    expect(mock.calls.filter((call) => call.command === 'set_runtime_log_config').at(-1)?.args).toEqual({
      logToFile: true,
      logLevels: ['audit', 'error', 'warn', 'info', 'debug'],
    });

    await act(async () => button(page, 'Export recent logs').click());
    expect(mock.calls.find((call) => call.command === 'get_recent_runtime_logs')?.args).toEqual({ limit: 10 });
    expect(written).toHaveLength(1);
    expect(written[0].path).toMatch(/^\/h\/\.orvex\/logs\/recent-logs-\d{8}-\d{6}Z\.jsonl$/);
    expect(written[0].text).toBe('{"e":1}\n{"e":2}\n{"e":3}\n');
    expect(page.querySelector('.setting-notice')?.textContent).toBe(`Exported 2 log files (3 entries) to ${written[0].path}.`);
  });

  it('checks for updates from the settings and shows the release or why not', async () => {
    localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en' }));
    let answer: () => unknown = () => ({
      version: '3.15.0', notes: 'Faster start-up.', baseVersion: '3.15.0', buildVersion: 315, publishedAt: '2026-12-01T08:00:00Z',
      artifactPath: 'a.dmg', decisionId: 'd', channel: 'stable', downloadPageUrl: 'https://dl.example/page', releasePageUrl: null,
      websiteUrl: null, documentationUrl: 'https://docs.example', updateAvailable: true, mandatory: true, minSupportedVersion: '3.0.0',
    });
    const mock = installMockBridge({ get_log_paths: () => ({}), check_for_update: () => answer() });
    const page = await render();
    await act(async () => button(page, 'Settings').click());
    await act(async () => {});
    expect(page.querySelector('[data-testid=running-version]')?.textContent).toBe('3.14.0');
    await act(async () => button(page, 'Check for updates').click());
    expect(mock.calls.find((call) => call.command === 'check_for_update')?.args).toEqual({ flavor: 'enterprise', currentVersion: '3.14.0' });
    const release = page.querySelector('[data-testid=update-release]')!;
    expect(release.querySelector('.setting-label')?.textContent).toBe('Version 3.15.0 is available');
    expect(release.textContent).toContain('This update is required.');
    expect(release.textContent).toContain('Oldest supported version: 3.0.0');
    expect(release.querySelector('.update-notes')?.textContent).toBe('Faster start-up.');
    expect(Array.from(release.querySelectorAll('a')).map((link) => [link.textContent, link.getAttribute('href')])).toEqual([
      ['Download page', 'https://dl.example/page'],
      ['Documentation', 'https://docs.example'],
    ]);

    answer = () => {
      throw 'check_for_update resolver/meta version mismatch';
    };
    await act(async () => button(page, 'Check for updates').click());
    expect(page.querySelector('[data-testid=update-release]')).toBeNull();
    expect(page.querySelector('[data-testid=update-failure]')?.textContent).toBe(
      'Checking for updates failed: check_for_update resolver/meta version mismatch',
    );
  });

  it('shows the notice of a failed upgrade once at start, in both languages', async () => {
    const notice = {
      message: 'ditto copy failed; target may be read-only or permission denied', currentVersion: '3.14.0', expectedVersion: '3.15.0',
      installerPath: '/t/a.dmg', logPath: '/t/orvex-upgrade-1.log', targetApp: "/Users/o'neil/Orvex.app", createdAtMs: 1765000000000,
    };
    for (const [language, heading] of [
      ['en', 'The update to 3.15.0 could not be installed.'],
      ['zh', '上次更新到 3.15.0 未能完成安装。'],
    ] as const) {
      vi.resetModules();
      localStorage.setItem('orvex-ui', JSON.stringify({ language }));
      let stored: unknown = notice;
      const mock = installMockBridge({
        consume_update_failure_notice: () => {
          const answer = stored;
          stored = null;
          return answer;
        },
      });
      const page = await render();
      await act(async () => {});
      const shown = page.querySelector('[data-testid=update-failure-notice]')!;
      expect(shown.querySelector('p')?.textContent).toBe(heading);
      expect(shown.textContent).toContain(notice.message);
      expect(shown.textContent).toContain(notice.targetApp);
      expect(mock.calls.filter((call) => call.command === 'consume_update_failure_notice')).toHaveLength(1);
      await act(async () => shown.querySelector('button')!.click());
      expect(page.querySelector('[data-testid=update-failure-notice]')).toBeNull();
      cleanUpApps();
    }
  });

  it('installs an available update through the asynchronous command only', async () => {
    localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en' }));
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let phase = 'installing';
      const mock = installMockBridge({
        get_log_paths: () => ({}),
        consume_update_failure_notice: () => null,
        check_for_update: () => ({ version: '3.15.0', notes: 'n', updateAvailable: true }),
        install_update_and_restart_async: () => true,
        get_update_download_progress: () => ({ phase, percent: null, downloadedBytes: 0, totalBytes: null, attempt: 0 }),
      });
      const page = await render();
      await act(async () => button(page, 'Settings').click());
      await act(async () => button(page, 'Check for updates').click());
      await act(async () => button(page, 'Install and restart').click());
      expect(mock.calls.find((call) => call.command === 'install_update_and_restart_async')?.args).toEqual({});
      expect(page.querySelector('[data-testid=update-install-state]')?.textContent).toBe(
        'Installing the update; the application will restart…',
      );
      phase = 'error';
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1100);
      });
      expect(page.querySelector('[data-testid=update-install-state]')?.textContent).toBe('Installing the update failed; see the logs.');
      expect(mock.calls.map((call) => call.command)).not.toContain('install_update_and_restart');
      expect(mock.calls.map((call) => call.command)).not.toContain('restart_app');
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows the task-notification permission in the settings and acts on it, in both languages', async () => {
    localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en' }));
    const path = 'System Settings → Notifications → Orvex-Enterprise';
    let permission: Record<string, unknown> = { status: 'not_requested', reason: null, canRequest: true, canOpenSettings: true, settingsPath: path };
    const mock = installMockBridge({
      get_log_paths: () => ({}),
      get_task_notification_permission: () => permission,
      request_task_notification_permission: () => {
        permission = { status: 'blocked', reason: 'user_disabled', canRequest: false, canOpenSettings: true, settingsPath: path };
        return permission;
      },
      open_task_notification_settings: () => {
        throw 'open_settings_failed';
      },
    });
    const page = await render();
    await act(async () => button(page, 'Settings').click());
    await act(async () => {});
    expect(page.querySelector('[data-testid=notification-status]')?.textContent).toBe('Not asked yet');
    expect(page.querySelector('[data-testid=notification-settings-path]')?.textContent).toBe(path);
    await act(async () => button(page, 'Ask for permission').click());
    expect(page.querySelector('[data-testid=notification-status]')?.textContent).toBe('Blocked');
    expect(page.textContent).toContain('Task notifications are turned off in the system settings.');
    expect(button(page, 'Ask for permission')).toBeUndefined();
    await act(async () => button(page, 'Open notification settings').click());
    expect(page.textContent).toContain('That did not work: The notification settings could not be opened.');
    expect(mock.calls.map((call) => call.command).filter((command) => command.includes('task_notification'))).toEqual([
      'get_task_notification_permission',
      'request_task_notification_permission',
      'open_task_notification_settings',
    ]);

    localStorage.setItem('orvex-ui', JSON.stringify({ language: 'zh' }));
    permission = { status: 'unavailable', reason: 'missing_identity', canRequest: false, canOpenSettings: true, settingsPath: path };
    vi.resetModules();
    const chinese = await render();
    await act(async () => button(chinese, '设置').click());
    await act(async () => {});
    expect(chinese.querySelector('[data-testid=notification-status]')?.textContent).toBe('不可用');
    expect(chinese.querySelector('[data-testid=notification-settings-path]')?.textContent).toBe('系统设置 → 通知 → Orvex-Enterprise');
    expect(chinese.textContent).toContain('只有从应用程序包启动时才能显示任务通知。');
    expect(button(chinese, '打开通知设置')).toBeDefined();
  });

  it.each([
    ['en', 'query_failed', 'Unavailable', 'No notification service answers on this desktop, so task notifications cannot be shown.'],
    ['zh', 'query_timeout', '不可用', '通知服务没有及时响应，暂时无法显示任务通知。'],
  ] as const)('in %s reads a permission query failing with %s as the unavailable state, in words', async (language, reason, status, words) => {
    localStorage.setItem('orvex-ui', JSON.stringify({ language }));
    let answer: () => unknown = () => {
      throw reason;
    };
    const mock = installMockBridge({ get_log_paths: () => ({}), get_task_notification_permission: () => answer() });
    const page = await render();
    await act(async () => button(page, language === 'en' ? 'Settings' : '设置').click());
    await act(async () => {});
    expect(page.querySelector('[data-testid=notification-status]')?.textContent).toBe(status);
    expect(page.querySelector('[data-testid=notification-unavailable]')?.textContent).toBe(words);
    expect(page.textContent).not.toContain(reason);
    answer = () => ({ status: 'allowed', reason: null, canRequest: false, canOpenSettings: true, settingsPath: 'Settings' });
    await act(async () => button(page, language === 'en' ? 'Check again' : '重新检查').click());
    await act(async () => {});
    expect(page.querySelector('[data-testid=notification-status]')?.textContent).toBe(language === 'en' ? 'Allowed' : '已允许');
    expect(mock.calls.filter((call) => call.command === 'get_task_notification_permission')).toHaveLength(2);
  });

  it('shows the update check in Chinese', async () => {
    installMockBridge({ get_log_paths: () => ({}), check_for_update: () => ({ version: '3.14.0', notes: '该版本暂无详细更新说明。', updateAvailable: false }) });
    const page = await render();
    await act(async () => button(page, '设置').click());
    await act(async () => {});
    await act(async () => button(page, '检查更新').click());
    expect(page.querySelector('[data-testid=update-release] .setting-label')?.textContent).toBe('已是最新版本（3.14.0）');
  });

  it('shows the Gateway diagnostics in the debug panel, or why they are missing', async () => {
    localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en' }));
    let answer: () => unknown = () => ({ status: 'ready', pid: 4242 });
    installMockBridge({ get_gateway_diagnostics: () => answer() });
    const page = await render();
    press('KeyD', { ctrlKey: true, shiftKey: true });
    await act(async () => {});
    expect(JSON.parse(page.querySelector('[data-testid=gateway-diagnostics]')!.textContent!)).toEqual({
      status: 'ready',
      pid: 4242,
    });
    answer = () => {
      throw 'Gateway runtime is disabled';
    };
    await act(async () => button(page, 'Refresh').click());
    expect(page.querySelector('.debug-error')?.textContent).toBe(
      'Could not read the Gateway diagnostics: Gateway runtime is disabled',
    );
    press('KeyD', { ctrlKey: true, shiftKey: true });
    expect(page.querySelector('[data-testid=debug-panel]')).toBeNull();
  });

  it('toggles the file sidebar and keeps both widths within bounds', async () => {
    localStorage.setItem('orvex-ui', JSON.stringify({ leftSidebarWidth: 5000, rightSidebarWidth: 300 }));
    const page = await render();
    expect(page.querySelector<HTMLElement>('.sidebar')!.style.width).toBe('480px');
    expect(page.querySelector<HTMLElement>('.file-sidebar')!.style.width).toBe('300px');
    press('KeyB', { ctrlKey: true, shiftKey: true });
    expect(page.querySelector('.file-sidebar')).toBeNull();
  });
});
