// Signs the page's sign-in store in for a component test, through a bridge
// of its own, then hands the test's bridge back: the service views then send
// this account's address and token with their calls.
import { act } from 'react';
import { signIn } from '../auth/useSignIn';
import { installMockBridge } from './mock-bridge';

export const TEST_SERVICE = { nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok' };

export async function signInForTest(service = TEST_SERVICE, user: Record<string, unknown> = { id: 'u1', name: 'U One', company_id: 'c1' }) {
  const previous = window.__ORVEX_BRIDGE__;
  localStorage.setItem('orvex_auth_api_base', service.nemoraAuthBase);
  installMockBridge({
    nemora_local_login: () => service.token,
    nemora_current_user: () => ({ data: user }),
    set_config_snapshot: () => null,
  });
  await act(async () => signIn().localLogin('u', 'p'));
  if (previous) window.__ORVEX_BRIDGE__ = previous;
  else delete window.__ORVEX_BRIDGE__;
}
