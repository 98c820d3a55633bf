// What the credits panel shows of the signed-in member: the plan and add-ons
// the company's key record names and the usage of the member's current
// period. The service's answers pass through the native side unchanged; the
// panel reads only these few members and ignores the rest.
import { commands } from '../bridge';
import { storeApiKey } from './api-key';

export interface CreditsAccount {
  base: string;
  token: string;
  envKey?: string | null;
  companyId: string;
  companyName?: string;
  memberId: string;
  memberName?: string;
}

// What the panel is given: a company member's account, a signed-in account
// without a company, or nobody signed in.
export type CreditsHolder = CreditsAccount | 'noCompany' | null;

export interface Credits {
  plan: string | null;
  addOns: string[];
  used: number | null;
  limit: number | null;
}

type CreditCommands = Pick<typeof commands, 'nemoraTalvoCompanyApiKeyEnsure' | 'nemoraTalvoMemberUsagePeriods'>;

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function number(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function creditsFromAnswers(keyAnswer: unknown, periodsAnswer: unknown, memberId: string): Credits {
  const key = record(keyAnswer);
  const periods = Array.isArray(record(periodsAnswer).periods) ? (record(periodsAnswer).periods as unknown[]) : [];
  const mine = record(periods.find((period) => record(period).member_id === memberId) ?? periods[0]);
  const addOns = Array.isArray(key.add_ons) ? key.add_ons.filter((item): item is string => typeof item === 'string') : [];
  return {
    plan: typeof key.plan === 'string' && key.plan.trim() ? key.plan.trim() : null,
    addOns,
    used: number(mine.used),
    limit: number(mine.limit),
  };
}

// Ensures the member's key (kept through the key commands, never in page
// storage) and reads the member's usage periods.
export async function loadCredits(account: CreditsAccount, api: CreditCommands = commands): Promise<Credits> {
  const shared = { nemoraAuthBase: account.base, token: account.token };
  const [keyAnswer, periodsAnswer] = await Promise.all([
    api.nemoraTalvoCompanyApiKeyEnsure({
      ...shared,
      companyId: account.companyId,
      companyName: account.companyName,
      enterpriseUserId: account.memberId,
      enterpriseUserName: account.memberName,
    }),
    api.nemoraTalvoMemberUsagePeriods({ ...shared, companyId: account.companyId, memberId: account.memberId }),
  ]);
  const apiKey = record(keyAnswer).api_key;
  if (typeof apiKey === 'string' && apiKey.trim()) await storeApiKey(account.envKey, apiKey.trim());
  return creditsFromAnswers(keyAnswer, periodsAnswer, account.memberId);
}
