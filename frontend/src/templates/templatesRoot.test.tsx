import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { signIn } from '../auth/useSignIn';
import { preferences } from '../storage/preferences';
import { installMockBridge } from '../test/mock-bridge';
import { renderElement, settle, unmountApps } from '../test/render-app';
import { identitySegment, templatesRootFor } from './templatesRoot';
import { TemplatesView } from './TemplatesView';

beforeEach(() => {
  preferences().update({ language: 'en' });
  localStorage.clear();
});

afterEach(async () => {
  unmountApps();
  document.body.innerHTML = '';
  await signIn().signOut();
});

describe('identitySegment', () => {
  it.each([
    ['  u-42  ', 'u-42'],
    ['a b/c', 'a%20b%2Fc'],
    ['ü', '%C3%BC'],
    ['.', '%2E'],
    ['..', '%2E%2E'],
    ['a.b', 'a.b'],
    ["!'()*-._~", "!'()*-._~"],
    ['   ', null],
    ['\ud800', null],
  ])('%j → %j', (value, segment) => {
    expect(identitySegment(value)).toBe(segment);
  });
});

describe('templatesRootFor', () => {
  it.each([
    ['/h/.orvex-enterprise', 'acme', 'u1', '/h/.orvex-enterprise/companies/acme/users/u1/data/v1/templates'],
    ['/h/.orvex-enterprise-test/', 'a b', 'u 1', '/h/.orvex-enterprise-test/companies/a%20b/users/u%201/data/v1/templates'],
    ['/h/.orvex', '', 'u1', '/h/.orvex/users/u1/data/v1/templates'],
    ['/h/.orvex-test', 'acme', '..', '/h/.orvex-test/users/%2E%2E/data/v1/templates'],
    ['/h/.orvex-enterprise', ' ', 'u1', null],
    ['/h/.orvex', 'acme', '', null],
    ['', 'acme', 'u1', null],
  ])('under %j with company %j and user %j', (home, company, user, root) => {
    expect(templatesRootFor(home, user, company)).toBe(root);
  });
});

describe('the Templates view', () => {
  const ROOT = '/home/u/.orvex-enterprise/companies/c1/users/u1/data/v1/templates';

  function signedInStore(readDir: (args: Record<string, unknown>) => unknown) {
    return installMockBridge({
      nemora_local_login: () => 'tok-1',
      nemora_current_user: () => ({ data: { id: 'u1', name: 'U One', company_id: 'c1' } }),
      set_config_snapshot: () => null,
      get_log_paths: () => ({ appHome: '/home/u/.orvex-enterprise', logDir: '', appLogPath: '' }),
      renderer_fs_read_dir: readDir,
      renderer_fs_exists: () => false,
      template_package_broker_inspect_local_copy: () => null,
      template_package_broker_list_pending_maintenance: () => ({ identityRevision: 1, operations: [] }),
      nemora_talvo_template_marketplace: () => ({ templates: [] }),
      nemora_talvo_template_json: () => ({ items: [] }),
    });
  }

  it('lists the signed-in identity’s templates root on its Local tab', async () => {
    localStorage.setItem('orvex_template_space_tab_v1', 'local');
    const mock = signedInStore(() => []);
    await act(async () => signIn().localLogin('u', 'p'));
    await renderElement(<TemplatesView />);
    await settle();
    expect(mock.calls.filter((call) => call.command === 'renderer_fs_read_dir').map((call) => call.args)).toEqual([{ path: ROOT }]);
  });

  it('shows a root that does not exist yet as an empty list', async () => {
    localStorage.setItem('orvex_template_space_tab_v1', 'local');
    const mock = signedInStore(() => {
      throw 'resolve path failed: No such file or directory (os error 2)';
    });
    await act(async () => signIn().localLogin('u', 'p'));
    const page = await renderElement(<TemplatesView />);
    await settle();
    expect(mock.calls.filter((call) => call.command === 'renderer_fs_exists').map((call) => call.args)).toEqual([{ path: ROOT }]);
    expect(page.querySelector('[data-testid="templates-local-notice"]')).toBeNull();
    expect(page.querySelector('.templates-empty')).not.toBeNull();
  });

  it('offers sign-in while nobody is signed in, then loads the marketplace with the account’s service and token, asking for neither', async () => {
    localStorage.setItem('orvex_auth_api_base', 'https://nemora.example');
    localStorage.setItem('orvex_template_space_tab_v1', 'marketplace');
    const mock = signedInStore(() => []);
    const signedOut = await renderElement(<TemplatesView />);
    await settle();
    expect(signedOut.querySelector('[data-testid="service-sign-in"]')?.textContent).toContain('Sign in to use the template marketplace and spaces.');
    expect(signedOut.querySelectorAll('input[type="password"]')).toHaveLength(0);
    expect(mock.calls.filter((call) => call.command === 'nemora_talvo_template_marketplace')).toEqual([]);
    unmountApps();

    await act(async () => signIn().localLogin('u', 'p'));
    const page = await renderElement(<TemplatesView />);
    await settle();
    expect(page.querySelector('[data-testid="service-sign-in"]')).toBeNull();
    expect(page.querySelectorAll('input[type="password"], input[aria-label="Service URL"]')).toHaveLength(0);
    expect(page.textContent).toContain('The marketplace has no templates yet.');
    expect(mock.calls.filter((call) => call.command === 'nemora_talvo_template_marketplace').map((call) => call.args))
      .toEqual([expect.objectContaining({ nemoraAuthBase: 'https://nemora.example', token: 'tok-1' })]);
  });

  it('lists nothing while nobody is signed in', async () => {
    localStorage.setItem('orvex_template_space_tab_v1', 'local');
    const mock = signedInStore(() => []);
    await renderElement(<TemplatesView />);
    await settle();
    expect(mock.calls.filter((call) => call.command === 'renderer_fs_read_dir')).toEqual([]);
  });
});
