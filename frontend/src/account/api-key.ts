// The managed platform's API key, kept at rest in the desktop's keyring by the
// native key commands and never in page storage: the production environment
// uses the plain commands, every other environment the `_for_env` pair.
import { commands } from '../bridge';

type KeyCommands = Pick<typeof commands, 'saveApiKey' | 'getApiKey' | 'hasApiKey' | 'saveApiKeyForEnv' | 'getApiKeyForEnv'>;

export function isProductionEnv(envKey: string | null | undefined): boolean {
  const normalized = (envKey ?? '').trim().toLowerCase();
  return normalized === '' || normalized === 'prod';
}

export async function readApiKey(envKey: string | null | undefined, api: KeyCommands = commands): Promise<string> {
  const key = isProductionEnv(envKey) ? await api.getApiKey() : await api.getApiKeyForEnv({ envKey: envKey ?? '' });
  return typeof key === 'string' ? key : '';
}

export async function hasStoredApiKey(envKey: string | null | undefined, api: KeyCommands = commands): Promise<boolean> {
  if (isProductionEnv(envKey)) return (await api.hasApiKey()) === true;
  return (await readApiKey(envKey, api)) !== '';
}

// Rejects with the native write failure ("keychain write error", ...).
export async function storeApiKey(envKey: string | null | undefined, key: string, api: KeyCommands = commands): Promise<void> {
  if (isProductionEnv(envKey)) await api.saveApiKey({ key });
  else await api.saveApiKeyForEnv({ envKey: envKey ?? '', key });
}
