import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { buttonWithText as button, cleanUpApps, renderApp, settle, typeInto } from '../test/render-app';

async function render(): Promise<HTMLElement> {
  const page = await renderApp();
  await settle();
  return page;
}

const USER = { id: 'user-fake-1', name: 'Fake User', email: 'fake.user@example.test' };

function signInBridge(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}): MockBridge {
  return installMockBridge({
    nemora_current_user: ({ token }) => {
      if (!token) throw 'Nemora auth token is empty';
      return USER;
    },
    start_login_flow: () => null,
    cancel_login_flow: () => null,
    nemora_local_login: ({ password }) => {
      if (password !== 'right') throw 'local login failed: invalid username or password';
      return 'local-token';
    },
    nemora_logout: () => ({}),
    set_config_snapshot: () => null,
    get_gateway_diagnostics: () => ({ status: 'ready' }),
    ...extra,
  });
}

beforeAll(async () => {
  await import('../App');
}, 60_000);
beforeEach(() => {
  vi.resetModules();
  localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en' }));
  localStorage.setItem('orvex_auth_api_base', 'http://auth.test');
});
afterEach(cleanUpApps);

describe('the sign-in views', { timeout: 20_000 }, () => {
  it('shows the dialog instead of the application and swallows the page keys', async () => {
    signInBridge();
    const page = await render();
    expect(page.querySelector('#sign-in-title')?.textContent).toBe('Sign in to Orvex');
    expect(page.querySelector('.start-heading')).toBeNull();
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { code: 'Comma', ctrlKey: true, bubbles: true, cancelable: true }));
    });
    // only the sign-in dialog: the settings did not open
    expect(page.querySelectorAll('[role=dialog]')).toHaveLength(1);
    expect(page.querySelector('[data-phase]')?.getAttribute('data-phase')).toBe('signedOut');
  });

  it('waits for the browser, signs in on the callback and commits the identity', async () => {
    const mock = signInBridge();
    const page = await render();
    await act(async () => button(page, 'Sign in with the browser')!.click());
    expect(page.querySelector('[data-phase]')?.getAttribute('data-phase')).toBe('waiting');
    const [start] = mock.calls.filter((call) => call.command === 'start_login_flow');
    expect(start.args).toMatchObject({ locale: 'en', authBackend: 'cloud', deviceId: expect.stringMatching(/^desktop-/) });
    act(() => mock.fire('auth:login-callback', { traceId: 't', state: null, hasGoogleToken: false, code: null, token: 'cloud-token', googleAccessToken: null }));
    await settle();
    expect(page.querySelector('[data-testid=signed-in-user]')?.textContent).toBe('Signed in as Fake User');
    expect(page.querySelector('.start-heading')?.textContent).toBe('What should we work on?');
    expect(mock.calls.filter((call) => call.command === 'set_config_snapshot')[0].args).toMatchObject({
      config: { cloudAuthPhase: 'authenticated', cloudExternalUserId: 'user-fake-1', cloudCompanyId: '' },
    });

    await act(async () => button(page, 'Sign out')!.click());
    await settle();
    expect(mock.calls.filter((call) => call.command === 'nemora_logout')[0].args).toMatchObject({ token: 'cloud-token' });
    expect(page.querySelector('#sign-in-title')?.textContent).toBe('Sign in to Orvex');
  });

  it.each([
    ['its message', 'Login authorization state does not match.', 'Login authorization state does not match.'],
    ['the fallback text when it is empty', '', 'Sign-in failed. Please try again.'],
  ])('shows a sign-in error event in the dialog with %s', async (_, message, shown) => {
    const mock = signInBridge();
    const page = await render();
    await act(async () => button(page, 'Sign in with the browser')!.click());
    act(() => mock.fire('auth:login-error', { traceId: 't', message }));
    await settle();
    expect(page.querySelector('[data-testid=sign-in-error]')?.textContent).toBe(shown);
  });

  it('cancels from the waiting view', async () => {
    const mock = signInBridge();
    const page = await render();
    await act(async () => button(page, 'Sign in with the browser')!.click());
    await act(async () => button(page, 'Cancel')!.click());
    await settle();
    expect(mock.calls.filter((call) => call.command === 'cancel_login_flow')).toHaveLength(1);
    expect(page.querySelector('[data-phase]')?.getAttribute('data-phase')).toBe('signedOut');
  });

  it('opens the application when no identity service is configured and offers the dialog from the title bar', async () => {
    localStorage.removeItem('orvex_auth_api_base');
    signInBridge();
    const page = await render();
    expect(page.querySelector('.start-heading')?.textContent).toBe('What should we work on?');
    await act(async () => button(page, 'Sign in')!.click());
    expect(page.querySelector('#sign-in-title')?.textContent).toBe('Sign in to Orvex');
    await act(async () => button(page, 'Not now')!.click());
    expect(page.querySelector('.start-heading')?.textContent).toBe('What should we work on?');
  });

  it.each([
    ['without a company says the account has none', USER, 'Plan and usage belong to a company, and this account is not a member of one.'],
    ['in a company reads its credits', { ...USER, company_id: 'c1' }, 'Plan'],
  ])('Settings → Credits for an account %s', async (_, user, shown) => {
    const mock = signInBridge({
      nemora_current_user: ({ token }) => {
        if (!token) throw 'Nemora auth token is empty';
        return user;
      },
      get_log_paths: () => ({}),
      nemora_talvo_company_api_key_ensure: () => ({ plan: 'team' }),
      nemora_talvo_member_usage_periods: () => ({ periods: [] }),
    });
    const page = await render();
    await typeInto(page.querySelector<HTMLInputElement>('input[name=username]')!, 'fake');
    await typeInto(page.querySelector<HTMLInputElement>('input[name=password]')!, 'right');
    await act(async () => button(page, 'Sign in')!.click());
    await settle();
    await act(async () => button(page, 'Settings')!.click());
    await settle();
    const credits = Array.from(page.querySelectorAll('fieldset')).find((set) => set.querySelector('legend')?.textContent === 'Credits')!;
    expect(credits.textContent).toContain(shown);
    expect(credits.textContent).not.toContain('Sign in to see your plan and usage.');
    expect(mock.calls.some((call) => call.command === 'nemora_talvo_member_usage_periods')).toBe(user !== USER);
  });

  it("signs in locally, showing the service's message for a wrong password", async () => {
    signInBridge();
    const page = await render();
    await typeInto(page.querySelector<HTMLInputElement>('input[name=username]')!, 'fake');
    await typeInto(page.querySelector<HTMLInputElement>('input[name=password]')!, 'wrong');
    await act(async () => button(page, 'Sign in')!.click());
    await settle();
    expect(page.querySelector('[data-testid=local-sign-in-error]')?.textContent).toBe(
      'local login failed: invalid username or password',
    );
    await typeInto(page.querySelector<HTMLInputElement>('input[name=password]')!, 'right');
    await act(async () => button(page, 'Sign in')!.click());
    await settle();
    expect(page.querySelector('[data-testid=signed-in-user]')?.textContent).toBe('Signed in as Fake User');
  });
});
