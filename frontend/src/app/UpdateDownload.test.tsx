import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge } from '../test/mock-bridge';
import { buttonWithText, renderElement, settle, unmountApps } from '../test/render-app';
import { readDownloadProgress } from './update-download';

const release = { version: '3.15.0', notes: 'Faster start-up.', updateAvailable: true };
const record = (phase: string, downloadedBytes = 0, totalBytes: number | null = null, attempt = 0) => ({
  phase,
  percent: totalBytes ? Math.min((downloadedBytes / totalBytes) * 100, 100) : null,
  downloadedBytes,
  totalBytes,
  attempt,
});

async function openRelease(language: 'en' | 'zh', progress: () => unknown, started: () => unknown = () => true) {
  localStorage.setItem('orvex-ui', JSON.stringify({ language }));
  const mock = installMockBridge({
    check_for_update: () => release,
    prefetch_update_artifact_async: () => started(),
    get_update_download_progress: () => progress(),
  });
  const { UpdateSettings } = await import('./UpdateSettings');
  const page = await renderElement(<UpdateSettings />);
  await settle();
  await act(async () => buttonWithText(page, language === 'en' ? 'Check for updates' : '检查更新')!.click());
  return { mock, page };
}

async function tick(): Promise<void> {
  await act(async () => {
    vi.advanceTimersByTime(500);
  });
  await settle();
}

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
});
afterEach(() => {
  unmountApps();
  vi.useRealTimers();
  localStorage.clear();
});

describe('update download in the update dialog', { timeout: 20_000 }, () => {
  it('starts the job, follows its progress by percent, bytes and attempt, and stops once downloaded', async () => {
    const answers = [
      record('queued'),
      record('idle'),
      record('downloading', 0, null, 1),
      record('downloading', 3_145_728, null, 1),
      record('downloading', 52_428_800, 104_857_600, 2),
      record('downloaded', 0, null, 2),
    ];
    let at = 0;
    const { mock, page } = await openRelease('en', () => answers[Math.min(at++, answers.length - 1)]);
    await act(async () => buttonWithText(page, 'Download update')!.click());
    await settle();
    const status = () => page.querySelector('[data-testid=update-download-progress]')?.textContent;
    expect(status()).toBe('Download queued…');
    await tick();
    expect(status()).toBe('Preparing the download…');
    await tick();
    await tick();
    expect(status()).toBe('Downloading the update…3.0 MB downloaded');
    await tick();
    expect(status()).toBe('Downloading the update…50% · attempt 2');
    expect(page.querySelector('progress')?.getAttribute('value')).toBe('50');
    await tick();
    expect(status()).toBe('The update is downloaded and ready to install.');
    const polls = mock.calls.filter((call) => call.command === 'get_update_download_progress').length;
    await tick();
    await tick();
    expect(mock.calls.filter((call) => call.command === 'get_update_download_progress').length).toBe(polls);
    expect(mock.calls.filter((call) => call.command === 'prefetch_update_artifact_async')).toHaveLength(1);
    // The synchronous download would hold the native main thread.
    expect(mock.calls.some((call) => call.command === 'prefetch_update_artifact')).toBe(false);
  });

  it('shows an error with a retry that starts a new job, in Chinese', async () => {
    let phase = 'error';
    const { mock, page } = await openRelease('zh', () => record(phase, 0, null, 4));
    await act(async () => buttonWithText(page, '下载更新')!.click());
    await settle();
    expect(page.querySelector('[data-testid=update-download-failure]')?.textContent).toBe('下载更新失败。重试');
    phase = 'downloaded';
    await act(async () => buttonWithText(page, '重试')!.click());
    await settle();
    expect(mock.calls.filter((call) => call.command === 'prefetch_update_artifact_async')).toHaveLength(2);
    expect(page.querySelector('[data-testid=update-download-progress]')?.textContent).toBe('更新已下载，可以安装。');
    expect(page.querySelector('[data-testid=update-download-failure]')).toBeNull();
  });

  it('names a failed progress read and follows a job already running', async () => {
    const { page } = await openRelease(
      'en',
      () => {
        throw 'progress unavailable';
      },
      () => false,
    );
    await act(async () => buttonWithText(page, 'Download update')!.click());
    await settle();
    expect(page.querySelector('[data-testid=update-download-failure] span')?.textContent).toBe(
      'Downloading the update failed: progress unavailable',
    );
  });
});

describe('download progress record', () => {
  it.each([
    [{}, { phase: 'idle', percent: null, downloadedBytes: 0, totalBytes: null, attempt: 0 }],
    [{ phase: 'downloading', percent: 120, downloadedBytes: 5, totalBytes: 4, attempt: 3 }, { phase: 'downloading', percent: 100, downloadedBytes: 5, totalBytes: 4, attempt: 3 }],
    [{ phase: 'later', percent: 'x', downloadedBytes: -1, totalBytes: '9', attempt: null }, { phase: 'idle', percent: null, downloadedBytes: 0, totalBytes: null, attempt: 0 }],
  ])('%j', (payload, expected) => {
    expect(readDownloadProgress(payload)).toEqual(expected);
  });
});
