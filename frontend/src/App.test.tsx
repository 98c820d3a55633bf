import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './App';
import { installMockBridge } from './test/mock-bridge';

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

async function render(): Promise<HTMLElement> {
  const container = document.createElement('div');
  document.body.appendChild(container);
  await act(async () => {
    createRoot(container).render(<App />);
  });
  return container;
}

afterEach(() => {
  delete window.__ORVEX_BRIDGE__;
  document.body.innerHTML = '';
});

describe('App', () => {
  it('shows the frame with drag regions and a missing desktop', async () => {
    const page = await render();
    expect(page.querySelector('.start-heading')?.textContent).toBe('What should we work on?');
    expect(page.querySelector('.title-bar')?.hasAttribute('data-orvex-drag-region')).toBe(true);
    expect(page.querySelector('[data-testid=bridge-status]')?.getAttribute('data-state')).toBe('unavailable');
  });

  it('reports a connected desktop and its version, and switches modes', async () => {
    installMockBridge({ ping: () => 'pong' });
    const page = await render();
    expect(page.querySelector('[data-testid=bridge-status]')?.textContent).toBe('Desktop connected');
    expect(page.querySelector('.version')?.textContent).toBe('v3.14.0');
    const code = Array.from(page.querySelectorAll('button')).find((button) => button.textContent === 'Code')!;
    await act(async () => code.click());
    expect(page.querySelector('[data-testid=active-mode]')?.textContent).toBe('Mode: Code');
    expect(code.getAttribute('aria-pressed')).toBe('true');
  });
});
