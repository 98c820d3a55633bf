import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { translate, type Language } from './index';
import { loadMessages, type Messages } from './messages';

let MESSAGES: Record<Language, Messages>;
beforeAll(async () => {
  MESSAGES = { zh: await loadMessages('zh'), en: await loadMessages('en') };
});

describe('languages', () => {
  it('have the same keys in both dictionaries', () => {
    expect(Object.keys(MESSAGES.zh).sort()).toEqual(Object.keys(MESSAGES.en).sort());
  });

  it('fill placeholders and leave unknown ones', () => {
    expect(translate('en', 'screenshot.failed', { message: 'busy' })).toBe('Screenshot failed: busy');
    expect(translate('zh', 'debug.logQueue', { queued: 3 })).toBe('日志队列：3 条，已丢弃 {dropped} 条');
  });

  it.each([
    ['app.startHeading', 'en', 'What should we work on?'],
    ['screenshot.unavailable', 'zh', '当前场景不支持截图附件'],
    ['screenshot.unavailable', 'en', 'Screenshot attachments are unavailable in the current context'],
    ['connection.lost', 'zh', '后端连接已断开（Runtime Gateway 已退出或重启）。已自动结束当前生成。'],
    [
      'connection.lost',
      'en',
      'Backend connection was lost (Runtime Gateway exited or restarted). The current stream was stopped automatically.',
    ],
  ] as const)('%s in %s is the system text', (key, language, text) => {
    expect(translate(language, key)).toBe(text);
  });

  it('has no empty text', () => {
    for (const table of Object.values(MESSAGES)) {
      for (const [key, text] of Object.entries(table)) expect(text.trim(), key).not.toBe('');
    }
  });
});

describe("a language's texts", () => {
  beforeEach(() => {
    vi.resetModules();
  });
  afterEach(() => {
    vi.doUnmock('./messages.en.json');
  });

  it('come in Chinese until English arrives, and ask for it once', async () => {
    const { hasLanguage, loadLanguage, translate: fresh } = await import('./index');
    expect(hasLanguage('zh')).toBe(true);
    expect(hasLanguage('en')).toBe(false);
    expect(fresh('en', 'app.startHeading')).toBe('今天想做点什么？');
    await loadLanguage('en');
    expect(hasLanguage('en')).toBe(true);
    expect(fresh('en', 'app.startHeading')).toBe('What should we work on?');
  });

  it('are asked for again after their script failed to arrive', async () => {
    let failing = true;
    vi.doMock('./messages.en.json', () => {
      if (failing) throw new Error('no script');
      return { default: { 'app.startHeading': 'What should we work on?' } };
    });
    const { hasLanguage, loadLanguage } = await import('./index');
    await expect(loadLanguage('en')).rejects.toThrow();
    expect(hasLanguage('en')).toBe(false);
    failing = false;
    vi.resetModules();
    await loadLanguage('en');
    expect(hasLanguage('en')).toBe(true);
  });
});
