import { describe, expect, it } from 'vitest';
import { authEnvironment, AUTH_API_BASE_KEY, CLOUD_WEB_URL_KEY } from '../auth/environment';
import { serviceAddresses } from './service-addresses';
import { resolverBase } from './update-check';

function storage(entries: Record<string, string>): Storage {
  const map = new Map(Object.entries(entries));
  return {
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
    removeItem: (key: string) => void map.delete(key),
    clear: () => map.clear(),
    key: (index: number) => [...map.keys()][index] ?? null,
    get length() {
      return map.size;
    },
  };
}

describe('service addresses from the shell', () => {
  it('reads the named addresses, trimmed, and nothing else', () => {
    const scope = { __ORVEX_SERVICE_ADDRESSES__: { authApiBase: ' http://a ', cloudWebUrl: '', knowledgeBase: 7, other: 'x' } };
    expect(serviceAddresses(scope)).toEqual({ authApiBase: 'http://a' });
    expect(serviceAddresses({})).toEqual({});
    expect(serviceAddresses(undefined)).toEqual({});
  });

  it('win over the stored sign-in addresses, and alone configure sign-in', () => {
    const stored = storage({ [AUTH_API_BASE_KEY]: 'http://stored', [CLOUD_WEB_URL_KEY]: 'http://stored-web' });
    const shell = { authApiBase: 'http://shell', cloudWebUrl: 'http://shell-web' };
    expect(authEnvironment(stored, shell)).toMatchObject({ nemoraAuthBase: 'http://shell', cloudWebUrl: 'http://shell-web', configured: true });
    expect(authEnvironment(stored, {})).toMatchObject({ nemoraAuthBase: 'http://stored', cloudWebUrl: 'http://stored-web' });
    expect(authEnvironment(storage({}), { authApiBase: 'http://shell' })).toMatchObject({ nemoraAuthBase: 'http://shell', configured: true });
    expect(authEnvironment(undefined, shell)).toMatchObject({ nemoraAuthBase: 'http://shell', configured: true });
  });

  it('give the update resolver before the build does', () => {
    const env = { VITE_ORVEX_UPDATE_RESOLVER_BASE: 'https://built' };
    expect(resolverBase(env, { updateResolverBase: 'http://shell' })).toBe('http://shell');
    expect(resolverBase(env, {})).toBe('https://built');
  });
});
