import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it, vi } from 'vitest';
import { installMockBridge } from '../test/mock-bridge';
import { creditsFromAnswers, loadCredits } from './credits';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const ACCOUNT = { base: 'http://h', token: 't', envKey: 'staging', companyId: 'c1', companyName: 'Acme', memberId: 'm1' };

describe('credits', () => {
  it.each([
    [{ plan: ' team ', add_ons: ['seats', 3] }, { periods: [{ member_id: 'x', used: 1 }, { member_id: 'm1', used: 40, limit: 300 }] },
      { plan: 'team', addOns: ['seats'], used: 40, limit: 300 }],
    [null, { periods: [{ used: 5 }] }, { plan: null, addOns: [], used: 5, limit: null }],
    ['text', null, { plan: null, addOns: [], used: null, limit: null }],
  ])('%j and %j read as %j', (key, periods, credits) => {
    expect(creditsFromAnswers(key, periods, 'm1')).toEqual(credits);
  });

  it('ensures the key, keeps it through the key commands and reads the periods', async () => {
    const api = {
      nemoraTalvoCompanyApiKeyEnsure: vi.fn(async () => ({ api_key: ' sk-1 ', plan: 'team' })),
      nemoraTalvoMemberUsagePeriods: vi.fn(async () => ({ periods: [{ member_id: 'm1', used: 2, limit: 9 }] })),
    };
    const bridge = installMockBridge({ save_api_key_for_env: () => null });
    expect(await loadCredits(ACCOUNT, api)).toEqual({ plan: 'team', addOns: [], used: 2, limit: 9 });
    expect(api.nemoraTalvoCompanyApiKeyEnsure).toHaveBeenCalledWith({
      nemoraAuthBase: 'http://h', token: 't', companyId: 'c1', companyName: 'Acme', enterpriseUserId: 'm1', enterpriseUserName: undefined,
    });
    expect(api.nemoraTalvoMemberUsagePeriods).toHaveBeenCalledWith({ nemoraAuthBase: 'http://h', token: 't', companyId: 'c1', memberId: 'm1' });
    expect(bridge.calls).toEqual([{ command: 'save_api_key_for_env', args: { envKey: 'staging', key: 'sk-1' } }]);
  });

  it('the panel asks nothing without an account and shows the credits with one', async () => {
    const bridge = installMockBridge({
      nemora_talvo_company_api_key_ensure: () => ({ plan: 'team', add_ons: ['seats'] }),
      nemora_talvo_member_usage_periods: () => ({ periods: [{ member_id: 'm1', used: 40, limit: 300 }] }),
    });
    const { CreditsPanel } = await import('./CreditsPanel');
    const container = document.createElement('div');
    const root = createRoot(container);
    await act(async () => root.render(<CreditsPanel account={null} />));
    expect(bridge.calls).toEqual([]);
    expect(container.textContent).not.toBe('');
    await act(async () => root.render(<CreditsPanel account={ACCOUNT} />));
    expect(bridge.calls.map((call) => call.command).sort()).toEqual(['nemora_talvo_company_api_key_ensure', 'nemora_talvo_member_usage_periods']);
    expect(container.querySelectorAll('dd')[0].textContent).toBe('team');
    expect(container.querySelectorAll('dd')[1].textContent).toBe('seats');
    expect(container.querySelectorAll('dd')[2].textContent).toMatch(/40.*300/);
    act(() => root.unmount());
  });
});
