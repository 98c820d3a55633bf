// Where the page signs in: the environment settings it keeps in page storage
// (addresses and backend, never a credential) and the device id it sends
// with the browser sign-in.
import { serviceAddresses, type ServiceAddresses } from '../app/service-addresses';
import { pageStorage } from '../storage/keys';

export const AUTH_ENV_KEY = 'orvex_auth_env';
export const AUTH_API_BASE_KEY = 'orvex_auth_api_base';
export const CLOUD_WEB_URL_KEY = 'orvex_cloud_web_url';
export const AUTH_ENV_CACHE_KEY = 'orvex_auth_env_cache_v4';
export const DEVICE_ID_KEY = 'orvex_cua_device_id';

export interface AuthEnvironment {
  envKey?: string;
  nemoraAuthBase?: string;
  cloudWebUrl?: string;
  // The knowledge service's own address when the environment names one;
  // otherwise it is reached at the identity service's.
  knowledgeBase?: string;
  authBackend: 'nemora' | 'cloud';
  authFlavor?: string;
  // Whether this install names an identity service; only then is signing
  // in required before the application opens.
  configured: boolean;
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' && value.trim() ? value.trim() : undefined;
}

// The cached environment list names each environment's backend and flavor;
// the chosen one's own addresses win over the stored defaults.
function cachedEnvironment(storage: Storage, envKey: string | undefined): Record<string, unknown> {
  if (!envKey) return {};
  try {
    const list: unknown = JSON.parse(storage.getItem(AUTH_ENV_CACHE_KEY) ?? '[]');
    const entries = Array.isArray(list) ? list : [];
    const found = entries.find((entry) => entry && typeof entry === 'object' && (entry as { key?: unknown }).key === envKey);
    return (found as Record<string, unknown>) ?? {};
  } catch {
    return {};
  }
}

// The addresses the shell was started with come first.
export function authEnvironment(
  storage: Storage | undefined = pageStorage(),
  shell: ServiceAddresses = serviceAddresses(),
): AuthEnvironment {
  if (!storage) {
    const configured = Boolean(shell.authApiBase || shell.cloudWebUrl);
    return {
      nemoraAuthBase: shell.authApiBase, cloudWebUrl: shell.cloudWebUrl, knowledgeBase: shell.knowledgeBase,
      authBackend: 'cloud', configured,
    };
  }
  const envKey = text(storage.getItem(AUTH_ENV_KEY));
  const cached = cachedEnvironment(storage, envKey);
  const nemoraAuthBase = shell.authApiBase ?? text(cached.apiBase) ?? text(storage.getItem(AUTH_API_BASE_KEY));
  const cloudWebUrl = shell.cloudWebUrl ?? text(cached.cloudWebUrl) ?? text(storage.getItem(CLOUD_WEB_URL_KEY));
  return {
    envKey,
    nemoraAuthBase,
    cloudWebUrl,
    knowledgeBase: shell.knowledgeBase ?? text(cached.knowledgeBase),
    authBackend: text(cached.authBackend) === 'nemora' ? 'nemora' : 'cloud',
    authFlavor: text(cached.authFlavor),
    configured: Boolean(envKey || nemoraAuthBase || cloudWebUrl),
  };
}

// "desktop-" and a random UUID, made once and kept.
export function deviceId(storage: Storage | undefined = pageStorage()): string {
  const stored = text(storage?.getItem(DEVICE_ID_KEY));
  if (stored) return stored;
  const made = `desktop-${crypto.randomUUID()}`;
  try {
    storage?.setItem(DEVICE_ID_KEY, made);
  } catch {
    // a full or closed storage only costs a new id next time
  }
  return made;
}
