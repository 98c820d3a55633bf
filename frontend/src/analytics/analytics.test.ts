import { describe, expect, it, vi } from 'vitest';
import { analyticsSettings, startAnalytics } from './analytics';

describe('analytics settings', () => {
  it.each([
    [{}, null],
    [{ VITE_ORVEX_ANALYTICS_KEY: 'phc_abcdefghijklmnop1234' }, null],
    [{ VITE_ORVEX_ANALYTICS_KEY: 'abcdefghijklmnop1234', VITE_ORVEX_ANALYTICS_HOST: 'https://a.example' }, null],
    [{ VITE_ORVEX_ANALYTICS_KEY: 'phc_abcdefghijklmnop1234', VITE_ORVEX_ANALYTICS_HOST: 'http://a.example' }, null],
    [{ VITE_ORVEX_ANALYTICS_KEY: 'phc_abcdefghijklmnop1234', VITE_ORVEX_ANALYTICS_HOST: 'not a url' }, null],
    [
      { VITE_ORVEX_ANALYTICS_KEY: ' phc_abcdefghijklmnop1234 ', VITE_ORVEX_ANALYTICS_HOST: 'https://a.example' },
      { projectKey: 'phc_abcdefghijklmnop1234', host: 'https://a.example' },
    ],
  ])('%j gives %j', (env, settings) => {
    expect(analyticsSettings(env)).toEqual(settings);
  });

  it('stays off with a console warning when the settings are missing', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(startAnalytics({})).toBe(false);
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });
});
