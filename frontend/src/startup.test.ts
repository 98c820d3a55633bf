import { afterEach, describe, expect, it, vi } from 'vitest';
import { reportStartup, showStartupErrorPanel, windowMode } from './startup';

afterEach(() => {
  delete window.__ORVEX_REPORT_STARTUP__;
});

describe('reportStartup', () => {
  it('passes phase and payload to the native reporter', () => {
    const reporter = vi.fn();
    window.__ORVEX_REPORT_STARTUP__ = reporter;
    reportStartup('react.first_frame', { rootChildCount: 1 });
    expect(reporter).toHaveBeenCalledWith('react.first_frame', { rootChildCount: 1 });
  });

  it('does nothing without the reporter and survives a throwing one', () => {
    expect(() => reportStartup('react.bootstrap_started')).not.toThrow();
    window.__ORVEX_REPORT_STARTUP__ = () => {
      throw new Error('bridge gone');
    };
    expect(() => reportStartup('react.bootstrap_started')).not.toThrow();
  });
});

describe('windowMode', () => {
  it.each([
    ['', 'application'],
    ['?orvex-window=screenshot-capture&monitor-id=3', 'screenshot-overlay'],
    ['?orvex-window=settings', 'application'],
    ['?monitor-id=3', 'application'],
  ])('%s is the %s mode', (search, mode) => {
    expect(windowMode(search)).toBe(mode);
  });
});

describe('showStartupErrorPanel', () => {
  it('escapes the error text', () => {
    const root = document.createElement('div');
    showStartupErrorPanel(root, new Error('<img src=x onerror=alert(1)>'));
    expect(root.querySelector('img')).toBeNull();
    expect(root.textContent).toContain('<img src=x onerror=alert(1)>');
    expect(root.querySelector('h1')?.textContent).toBe('Orvex 启动失败');
  });
});
