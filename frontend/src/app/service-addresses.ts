// The service addresses the shell read from its environment for this start
// (ORVEX_AUTH_API_BASE, ORVEX_CLOUD_WEB_URL, ORVEX_UPDATE_RESOLVER_BASE,
// ORVEX_KNOWLEDGE_BASE). Named there, they win over what the page stored.

export interface ServiceAddresses {
  authApiBase?: string;
  cloudWebUrl?: string;
  updateResolverBase?: string;
  knowledgeBase?: string;
}

const KEYS = ['authApiBase', 'cloudWebUrl', 'updateResolverBase', 'knowledgeBase'] as const;

export function serviceAddresses(scope: { __ORVEX_SERVICE_ADDRESSES__?: Record<string, unknown> } | undefined =
  typeof window === 'undefined' ? undefined : window): ServiceAddresses {
  const handed = scope?.__ORVEX_SERVICE_ADDRESSES__;
  const addresses: ServiceAddresses = {};
  if (!handed || typeof handed !== 'object') return addresses;
  for (const key of KEYS) {
    const value = handed[key];
    if (typeof value === 'string' && value.trim()) addresses[key] = value.trim();
  }
  return addresses;
}
