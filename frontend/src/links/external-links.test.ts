import { afterEach, describe, expect, it, vi } from 'vitest';
import { installExternalLinkHandling, linkDecision } from './external-links';
import { installMockBridge } from '../test/mock-bridge';

const CURRENT = new URL('orvex://localhost/index.html?tab=a');

function anchor(href: string | null, attributes: Record<string, string> = {}): HTMLAnchorElement {
  const element = document.createElement('a');
  if (href !== null) element.setAttribute('href', href);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
  return element;
}

afterEach(() => {
  delete window.__ORVEX_BRIDGE__;
  document.body.innerHTML = '';
});

describe('link decisions', () => {
  it.each([
    ['', {}, { kind: 'follow' }],
    ['https://example.com/a', { download: '' }, { kind: 'follow' }],
    ['https://example.com/a', { 'data-orvex-navigation': 'internal' }, { kind: 'follow' }],
    ['https://example.com/a', { 'data-orvex-navigation': 'handled' }, { kind: 'follow' }],
    ['#section', {}, { kind: 'follow' }],
    ['orvex://localhost/index.html?tab=a#top', {}, { kind: 'follow' }],
    ['orvex://localhost/index.html?tab=b#top', {}, { kind: 'block' }],
    ['https://example.com/a', {}, { kind: 'open', url: 'https://example.com/a' }],
    ['http://example.com/', {}, { kind: 'open', url: 'http://example.com/' }],
    ['mailto:help@example.com', {}, { kind: 'open', url: 'mailto:help@example.com' }],
    ['tel:+100200', {}, { kind: 'open', url: 'tel:+100200' }],
    ['/settings', {}, { kind: 'block' }],
    ['file:///etc/passwd', {}, { kind: 'block' }],
    ['javascript:alert(1)', {}, { kind: 'block' }],
    ['http://[bad', {}, { kind: 'block' }],
  ])('%s %j', (href, attributes, decision) => {
    expect(linkDecision(anchor(href, attributes), CURRENT)).toEqual(decision);
  });
});

describe('the click handler', () => {
  it('opens another site through the shell and keeps the page', async () => {
    const mock = installMockBridge({}, { 'shell.open': () => null });
    window.__ORVEX_BRIDGE__!.shell = { open: (target) => mock.bridge.platform('shell.open', { target }).then(() => {}) };
    const stop = installExternalLinkHandling(document);
    const link = anchor('https://example.com/docs');
    link.innerHTML = '<span>docs</span>';
    document.body.appendChild(link);

    const click = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    link.querySelector('span')!.dispatchEvent(click);
    const middle = new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 });
    link.dispatchEvent(middle);
    const right = new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 2 });
    link.dispatchEvent(right);
    stop();

    expect(click.defaultPrevented).toBe(true);
    expect(middle.defaultPrevented).toBe(true);
    expect(right.defaultPrevented).toBe(false);
    expect(mock.platformCalls).toEqual([
      { operation: 'shell.open', args: { target: 'https://example.com/docs' } },
      { operation: 'shell.open', args: { target: 'https://example.com/docs' } },
    ]);
  });

  it('logs a failed open at warn level', async () => {
    const { logClient } = await import('../logging');
    const add = vi.spyOn(logClient(), 'add');
    installMockBridge();
    window.__ORVEX_BRIDGE__!.shell = { open: () => Promise.reject('no browser') };
    const stop = installExternalLinkHandling(document);
    const link = anchor('https://example.com/');
    document.body.appendChild(link);
    link.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 }));
    stop();
    await vi.waitFor(() =>
      expect(add).toHaveBeenCalledWith(
        expect.objectContaining({ level: 'warn', event: 'external_navigation.open_failed' }),
      ),
    );
  });
});
