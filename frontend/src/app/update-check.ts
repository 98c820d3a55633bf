// What the version-and-updates settings send to "check_for_update" and what
// they show of its answer. The resolver's base comes from the shell's
// environment (ORVEX_UPDATE_RESOLVER_BASE), else the build's
// (VITE_ORVEX_UPDATE_RESOLVER_BASE); the account's token joins the call once
// sign-in lives in the page.
import { serviceAddresses, type ServiceAddresses } from './service-addresses';

export const UPDATE_FLAVOR = 'enterprise';

export interface UpdateCheckAnswer {
  version: string;
  notes: string;
  publishedAt: string;
  updateAvailable: boolean;
  mandatory: boolean;
  minSupportedVersion: string | null;
  links: Array<{ kind: 'downloadPage' | 'releasePage' | 'website' | 'documentation'; url: string }>;
}

export function resolverBase(env: Record<string, unknown>, shell: ServiceAddresses = serviceAddresses()): string | undefined {
  const base = typeof env.VITE_ORVEX_UPDATE_RESOLVER_BASE === 'string' ? env.VITE_ORVEX_UPDATE_RESOLVER_BASE.trim() : '';
  return shell.updateResolverBase ?? (base || undefined);
}

export function updateCheckArguments(
  env: Record<string, unknown>,
  runningVersion: string,
  authToken?: string,
  shell: ServiceAddresses = serviceAddresses(),
): { baseUrl?: string; flavor: string; authToken?: string; currentVersion?: string } {
  const args: { baseUrl?: string; flavor: string; authToken?: string; currentVersion?: string } = { flavor: UPDATE_FLAVOR };
  const base = resolverBase(env, shell);
  if (base) args.baseUrl = base;
  if (authToken) args.authToken = authToken;
  if (runningVersion) args.currentVersion = runningVersion;
  return args;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

// The payload as the view shows it; links only when given.
export function readUpdateCheckAnswer(payload: unknown): UpdateCheckAnswer {
  const record = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>;
  const links: UpdateCheckAnswer['links'] = [];
  for (const [kind, key] of [
    ['downloadPage', 'downloadPageUrl'],
    ['releasePage', 'releasePageUrl'],
    ['website', 'websiteUrl'],
    ['documentation', 'documentationUrl'],
  ] as const) {
    if (text(record[key])) links.push({ kind, url: text(record[key]) });
  }
  return {
    version: text(record.version),
    notes: text(record.notes),
    publishedAt: text(record.publishedAt),
    updateAvailable: record.updateAvailable === true,
    mandatory: record.mandatory === true,
    minSupportedVersion: text(record.minSupportedVersion) || null,
    links,
  };
}
