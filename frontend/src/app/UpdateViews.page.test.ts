// @vitest-environment node
// The update views in a real browser against a scripted native side, in both
// languages: the notice a failed upgrade left, read once at start and shown
// until dismissed; a newer release found, its download's progress to the
// end, then "install and restart" through the asynchronous command only,
// with the page showing "installing" while the application goes away.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { callsOf, openPageBrowser, openScriptedPage, SCREENSHOTS, type PageBrowser, type ScriptedBridge } from '../test/page-browser';

let pages: PageBrowser;
const poll = <T>(value: () => T | Promise<T>) => expect.poll(value, { timeout: 10_000 });

function installUpdateBridge() {
  const { serve } = (window as unknown as { __scriptedBridge: ScriptedBridge }).__scriptedBridge;
  const state = window as unknown as { __progress: Record<string, unknown> };
  state.__progress = { phase: 'idle', percent: null, downloadedBytes: 0, totalBytes: null, attempt: 0 };
  serve({
    get_gateway_diagnostics: () => ({ status: 'ready' }),
    consume_update_failure_notice: () => ({
      message: 'ditto copy failed; target may be read-only or permission denied', currentVersion: '3.14.0', expectedVersion: '3.15.0',
      installerPath: '/home/u/.cache/orvex/Orvex-3.15.0.dmg', logPath: '/tmp/orvex-upgrade-4242.log',
      targetApp: '/home/u "q"/Applications/Orvex.app', createdAtMs: 1_700_000_000_000,
    }),
    check_for_update: () => ({ version: '3.15.0', notes: 'Faster downloads and a steadier install.', publishedAt: '2026-12-01T09:00:00Z',
      updateAvailable: true, mandatory: false }),
    prefetch_update_artifact_async: () => true,
    get_update_download_progress: () => state.__progress,
    install_update_and_restart_async: () => {
      state.__progress = { ...state.__progress, phase: 'installing' };
      return true;
    },
  });
}

// The same native side with the page in Chinese.
const installChineseBridge = new Function(
  `(${installUpdateBridge.toString()})(); localStorage.setItem('orvex-ui', JSON.stringify({ language: 'zh' }));`,
) as () => void;

const TEXT = {
  en: { failed: 'The update to 3.15.0 could not be installed.', target: 'Install location: /home/u "q"/Applications/Orvex.app',
    dismiss: 'Dismiss', settings: 'Settings', check: 'Check for updates', available: 'Version 3.15.0 is available',
    downloading: 'Downloading the update…', percent: '42%', downloaded: 'The update is downloaded and ready to install.',
    install: 'Install and restart', installing: 'Installing the update; the application will restart…' },
  zh: { failed: '上次更新到 3.15.0 未能完成安装。', target: '安装位置：/home/u "q"/Applications/Orvex.app', dismiss: '关闭提示',
    settings: '设置', check: '检查更新', available: '有新版本 3.15.0 可用', downloading: '正在下载更新…', percent: '42%',
    downloaded: '更新已下载，可以安装。', install: '安装并重启', installing: '正在安装更新，应用即将重启…' },
};

beforeAll(async () => {
  pages = await openPageBrowser();
}, 60_000);

afterAll(async () => {
  await pages?.close();
});

describe('the update views in a browser', () => {
  it.each(['en', 'zh'] as const)('shows the failure notice once, the download and the install (%s)', async (language) => {
    const text = TEXT[language];
    const { page, errors } = await openScriptedPage(pages, language === 'en' ? installUpdateBridge : installChineseBridge, { width: 1280, height: 900 });
    const shot = (name: string) => page.screenshot({ path: `${SCREENSHOTS}/updates-${name}-${language}.png` });
    const setProgress = (progress: Record<string, unknown>) =>
      page.evaluate((next) => {
        (window as unknown as { __progress: Record<string, unknown> }).__progress = next;
      }, progress);

    const notice = page.getByTestId('update-failure-notice');
    await poll(() => notice.count()).toBe(1);
    await poll(() => notice.textContent()).toContain(text.failed);
    expect(await notice.textContent()).toContain(text.target);
    await shot('failure-notice');
    await notice.getByRole('button', { name: text.dismiss }).click();
    await poll(() => notice.count()).toBe(0);

    await page.getByRole('button', { name: text.settings, exact: true }).first().click();
    await page.getByRole('button', { name: text.check }).click();
    await poll(() => page.getByTestId('update-release').textContent()).toContain(text.available);
    await setProgress({ phase: 'downloading', percent: 42, downloadedBytes: 44_040_192, totalBytes: 104_857_600, attempt: 1 });
    await page.getByTestId('update-download').getByRole('button').click();
    const progress = page.getByTestId('update-download-progress');
    await poll(() => progress.textContent()).toContain(text.percent);
    expect(await progress.textContent()).toContain(text.downloading);
    await page.getByTestId('update-download-progress').scrollIntoViewIfNeeded();
    await shot('download-progress');
    await setProgress({ phase: 'downloaded', percent: 100, downloadedBytes: 104_857_600, totalBytes: 104_857_600, attempt: 1 });
    await poll(() => progress.textContent()).toBe(text.downloaded);

    await page.getByTestId('update-install').click();
    await poll(() => page.getByTestId('update-install-state').textContent()).toBe(text.installing);
    expect(await page.getByTestId('update-install').isDisabled()).toBe(true);
    await page.getByTestId('update-install-state').scrollIntoViewIfNeeded();
    await shot('installing');

    expect(await callsOf(page, 'install_update_and_restart_async')).toEqual([{}]);
    expect(await callsOf(page, 'consume_update_failure_notice')).toHaveLength(1);
    for (const never of ['install_update_and_restart', 'restart_app', 'prefetch_update_artifact']) {
      expect(await callsOf(page, never)).toEqual([]);
    }
    expect(errors).toEqual([]);
  }, 90_000);
});
