import { describe, expect, it } from 'vitest';
import { translate } from './index';
import { MESSAGES } from './messages';

describe('languages', () => {
  it('have the same keys in both dictionaries', () => {
    expect(Object.keys(MESSAGES.zh).sort()).toEqual(Object.keys(MESSAGES.en).sort());
  });

  it('fill placeholders and leave unknown ones', () => {
    expect(translate('en', 'screenshot.failed', { message: 'busy' })).toBe('Screenshot failed: busy');
    expect(translate('zh', 'debug.logQueue', { queued: 3 })).toBe('日志队列：3 条，已丢弃 {dropped} 条');
  });

});
