// The usage events the page reports to the usage service itself (not through
// the product-analytics vendor): launch, activity and the promotion events,
// posted to the signed-in account's base with its bearer token. A failure is
// only printed; without an account nothing is sent.

export const USAGE_EVENTS_PATH = '/api/talvo/analytics/events';

export type UsageEventType =
  | 'app_launched'
  | 'app_active'
  | 'promotion_activity_impression'
  | 'promotion_activity_click'
  | 'promotion_modal_ready'
  | 'promotion_claim_submitted'
  | 'promotion_claim_result'
  | 'promotion_technical_failure';

export interface UsageAccount {
  // The identity service's base (`nemoraAuthBase`) of the signed-in account.
  base: string;
  token: string;
  userId?: string | null;
}

export interface UsageEvent {
  eventId: string;
  schemaVersion: 1;
  occurredAt: string;
  type: UsageEventType;
  path: string;
  sessionId: string;
  props: Record<string, unknown>;
}

function randomId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

// One id per page load for events without a user.
const PAGE_SESSION_ID = randomId();

export interface UsageEventContext {
  userId?: string | null;
  path: string;
  now?: Date;
  newId?: () => string;
  pageSessionId?: string;
}

export function buildUsageEvent(type: UsageEventType, props: Record<string, unknown>, context: UsageEventContext): UsageEvent {
  const userId = context.userId?.trim() || null;
  return {
    eventId: (context.newId ?? randomId)(),
    schemaVersion: 1,
    occurredAt: (context.now ?? new Date()).toISOString(),
    type,
    path: context.path,
    sessionId: userId ? `user:${userId}` : (context.pageSessionId ?? PAGE_SESSION_ID),
    props: { ...props, source_type: 'desktop', identity_scope: userId ? 'user' : 'anonymous' },
  };
}

export function usageEventsUrl(base: string): string {
  return `${base.trim().replace(/\/+$/, '')}${USAGE_EVENTS_PATH}`;
}

// Answers whether the service accepted the event; never throws.
export async function sendUsageEvent(
  account: UsageAccount | null,
  event: UsageEvent,
  fetchImpl: typeof fetch = fetch,
): Promise<boolean> {
  if (!account || !account.base.trim() || !account.token.trim()) return false;
  const headers: Record<string, string> = {
    'Content-Type': 'application/json',
    Authorization: `Bearer ${account.token.trim()}`,
  };
  const userId = account.userId?.trim();
  if (userId) headers['X-Nemora-User-Id'] = userId;
  try {
    const response = await fetchImpl(usageEventsUrl(account.base), { method: 'POST', headers, body: JSON.stringify(event) });
    if (response.ok) return true;
    console.warn(`[analytics] usage event ${event.type} failed: HTTP ${response.status}`);
  } catch (error) {
    console.warn(`[analytics] usage event ${event.type} failed: ${error instanceof Error ? error.message : String(error)}`);
  }
  return false;
}

export interface LaunchInfo {
  appVersion: string;
  isFirstLaunch: boolean;
  path: string;
}

function activeProps(info: LaunchInfo): Record<string, unknown> {
  return { app_version: info.appVersion, platform: 'linux', is_first_launch: info.isFirstLaunch };
}

// "app_launched" and "app_active" at start.
export async function reportLaunch(account: UsageAccount | null, info: LaunchInfo, fetchImpl: typeof fetch = fetch): Promise<void> {
  const context = { userId: account?.userId, path: info.path };
  await sendUsageEvent(account, buildUsageEvent('app_launched', activeProps(info), context), fetchImpl);
  await sendUsageEvent(account, buildUsageEvent('app_active', activeProps(info), context), fetchImpl);
}

// "app_active" again when the signed-in user changes (not for the same one).
export function activeUserReporter(info: LaunchInfo, fetchImpl: typeof fetch = fetch) {
  let last: string | null | undefined;
  return async (account: UsageAccount | null): Promise<boolean> => {
    const user = account?.userId?.trim() || null;
    if (user === last) return false;
    last = user;
    return sendUsageEvent(account, buildUsageEvent('app_active', activeProps(info), { userId: user, path: info.path }), fetchImpl);
  };
}
