import { describe, expect, it, vi } from 'vitest';
import { hasStoredApiKey, isProductionEnv, readApiKey, storeApiKey } from './api-key';

function keyCommands() {
  return {
    saveApiKey: vi.fn(async () => null),
    getApiKey: vi.fn(async () => 'prod-key'),
    hasApiKey: vi.fn(async () => true),
    saveApiKeyForEnv: vi.fn(async () => null),
    getApiKeyForEnv: vi.fn(async () => ''),
  };
}

describe('the managed API key', () => {
  it.each([
    [undefined, true],
    ['', true],
    ['  ', true],
    [' PROD ', true],
    ['staging', false],
    ['production', false],
  ])('%j is production: %j', (envKey, production) => {
    expect(isProductionEnv(envKey)).toBe(production);
  });

  it('uses the plain commands in production', async () => {
    const api = keyCommands();
    await storeApiKey(' Prod', 'k', api);
    expect(await readApiKey('prod', api)).toBe('prod-key');
    expect(await hasStoredApiKey('', api)).toBe(true);
    expect(api.saveApiKey).toHaveBeenCalledWith({ key: 'k' });
    expect(api.saveApiKeyForEnv).not.toHaveBeenCalled();
    expect(api.getApiKeyForEnv).not.toHaveBeenCalled();
  });

  it('uses the _for_env pair elsewhere', async () => {
    const api = keyCommands();
    await storeApiKey('Staging 2', 'k2', api);
    expect(await readApiKey('Staging 2', api)).toBe('');
    expect(await hasStoredApiKey('Staging 2', api)).toBe(false);
    expect(api.saveApiKeyForEnv).toHaveBeenCalledWith({ envKey: 'Staging 2', key: 'k2' });
    expect(api.getApiKeyForEnv).toHaveBeenCalledWith({ envKey: 'Staging 2' });
    expect(api.saveApiKey).not.toHaveBeenCalled();
    expect(api.hasApiKey).not.toHaveBeenCalled();
  });

  it('passes a write failure on', async () => {
    const api = { ...keyCommands(), saveApiKey: vi.fn(async () => Promise.reject('keychain write error')) };
    await expect(storeApiKey(null, 'k', api)).rejects.toBe('keychain write error');
  });
});
