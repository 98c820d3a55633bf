import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, fire, SCREENSHOT_DIR, startHarness, type Harness, type Scenario } from './harness';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const USER = { id: 'user-fake-1', name: 'Fake User', email: 'fake.user@example.test' };
const ENGLISH = { 'orvex-ui': JSON.stringify({ language: 'en' }), orvex_auth_api_base: 'http://auth.test' };

function signIn(commands: Scenario['commands'] = {}, storage: Record<string, string> = ENGLISH): Scenario {
  return {
    commands: {
      get_gateway_diagnostics: { value: { status: 'ready' } },
      set_native_app_language: { value: null },
      set_runtime_log_config: { value: null },
      append_logs: { value: null },
      nemora_current_user: [{ error: 'Nemora auth token is empty' }, { value: USER }],
      start_login_flow: { value: null },
      cancel_login_flow: { value: null },
      exchange_nemora_desktop_code: { value: 'exchanged-token' },
      nemora_logout: { value: {} },
      set_config_snapshot: { value: null },
      ...commands,
    },
    storage,
  };
}

describe('the sign-in views', () => {
  it.each([
    ['en', ENGLISH, 'Sign in to Orvex', 'Sign in with the browser'],
    ['zh', { orvex_auth_api_base: 'http://auth.test' }, '登录 Orvex', '使用浏览器登录'],
  ])('shows the sign-in dialog in %s at both widths', async (language, storage, title, action) => {
    for (const width of [1280, 600]) {
      const page = await harness.open({ viewport: { width, height: 760 }, scenario: signIn({}, storage) });
      await page.getByRole('heading', { name: title }).waitFor();
      await page.getByRole('button', { name: action }).waitFor();
      expect(await page.getByRole('heading', { name: language === 'en' ? 'What should we work on?' : '今天想做点什么？' }).count()).toBe(0);
      await page.screenshot({ path: `${SCREENSHOT_DIR}/sign-in-dialog-${language}-${width}.png` });
    }
  });

  it('waits for the browser with the device id, and the login-centre callback exchanges the code', async () => {
    const page = await harness.open({
      scenario: signIn({}, {
        ...ENGLISH,
        orvex_auth_env: 'staging',
        orvex_auth_env_cache_v4: JSON.stringify([{ key: 'staging', authBackend: 'nemora', apiBase: 'http://auth.test' }]),
      }),
    });
    await page.getByRole('button', { name: 'Sign in with the browser' }).click();
    await page.getByText('Finish signing in in your browser…').waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/sign-in-waiting.png` });
    const device = await page.evaluate(() => localStorage.getItem('orvex_cua_device_id'));
    expect(device).toMatch(/^desktop-[0-9a-f-]{36}$/);
    expect((await calls(page, 'start_login_flow'))[0].args).toEqual({
      envKey: 'staging',
      locale: 'en',
      authBackend: 'nemora',
      nemoraAuthBase: 'http://auth.test',
      deviceId: device,
    });
    await fire(page, 'auth:login-callback', { traceId: 't', state: 's1', hasGoogleToken: true, code: 'c1', token: null, googleAccessToken: 'g1' });
    await page.getByTestId('signed-in-user').getByText('Signed in as Fake User').waitFor();
    expect((await calls(page, 'exchange_nemora_desktop_code'))[0].args).toEqual({
      nemoraAuthBase: 'http://auth.test',
      code: 'c1',
      state: 's1',
      deviceId: device,
    });
    expect((await calls(page, 'nemora_current_user')).at(-1)?.args).toEqual({ nemoraAuthBase: 'http://auth.test', token: 'exchanged-token' });
    await page.getByRole('heading', { name: 'What should we work on?' }).waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/signed-in.png` });

    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in to Orvex' }).waitFor();
    expect((await calls(page, 'nemora_logout'))[0].args).toEqual({ nemoraAuthBase: 'http://auth.test', token: 'exchanged-token', googleAccessToken: 'g1' });
    const phases = (await calls(page, 'set_config_snapshot')).map((c) => (c.args.config as { cloudAuthPhase: string }).cloudAuthPhase);
    expect(phases).toEqual(['authenticated', 'signed_out']);
  });

  it('shows an error from the sign-in page, and cancelling returns to the dialog', async () => {
    const page = await harness.open({ scenario: signIn() });
    await page.getByRole('button', { name: 'Sign in with the browser' }).click();
    await fire(page, 'auth:login-error', { traceId: 't', message: 'Login authorization state does not match.' });
    await page.getByRole('alert').getByText('Login authorization state does not match.').waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/sign-in-error.png` });
    await page.getByRole('button', { name: 'Sign in with the browser' }).click();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Sign in with the browser' }).waitFor();
    expect(await calls(page, 'cancel_login_flow')).toHaveLength(1);
    // a late callback after the cancel is dropped as it arrives: nobody's user is read
    await fire(page, 'auth:login-callback', { token: 'late', hasGoogleToken: false });
    expect(await calls(page, 'nemora_current_user')).toHaveLength(1);
    expect(await page.getByRole('heading', { name: 'Sign in to Orvex' }).count()).toBe(1);
  });

  it('signs in locally after a wrong password shows the service message', async () => {
    const page = await harness.open({
      scenario: signIn({
        nemora_local_login: [{ error: 'local login failed: invalid username or password' }, { value: 'local-token' }],
      }),
    });
    await page.getByLabel('User name').fill('fake');
    await page.getByLabel('Password').fill('wrong');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByText('local login failed: invalid username or password').waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/sign-in-local-error.png` });
    await page.getByLabel('Password').fill('right');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByTestId('signed-in-user').waitFor();
    expect((await calls(page, 'nemora_local_login')).map((c) => c.args)).toEqual([
      { nemoraAuthBase: 'http://auth.test', username: 'fake', password: 'wrong' },
      { nemoraAuthBase: 'http://auth.test', username: 'fake', password: 'right' },
    ]);
  });

  it('opens the application without a configured identity service and offers the dialog from the title bar', async () => {
    const page = await harness.open({ scenario: signIn({}, { 'orvex-ui': JSON.stringify({ language: 'en' }) }) });
    await page.getByRole('heading', { name: 'What should we work on?' }).waitFor();
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { name: 'Sign in to Orvex' }).waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/sign-in-optional.png` });
    await page.getByRole('button', { name: 'Not now' }).click();
    await page.getByRole('heading', { name: 'What should we work on?' }).waitFor();
  });

  it('shows the notice when the session is unavailable and retries', async () => {
    const page = await harness.open({
      scenario: signIn({
        nemora_current_user: [
          { error: 'Nemora auth token is empty' },
          { error: 'current user request failed: connection refused' },
          { value: USER },
        ],
      }),
    });
    await page.getByRole('button', { name: 'Sign in with the browser' }).click();
    await fire(page, 'auth:login-callback', { token: 'cloud-token', hasGoogleToken: false });
    await page.getByRole('heading', { name: 'Your session is unavailable right now' }).waitFor();
    await page.getByText('current user request failed: connection refused').waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/sign-in-unavailable.png` });
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByTestId('signed-in-user').waitFor();
  });
});
