import { afterEach, describe, expect, it } from 'vitest';
import {
  RETIRED_AUTH_ENV_CACHE_KEYS,
  RETIRED_MODEL_SETTING_KEYS,
  UI_PREFERENCES_KEY,
  deleteRetiredModelSettings,
  deleteRetiredStartupKeys,
  isProductStorageKey,
} from './keys';
import { LOG_LEVEL_KEYS } from '../logging/levels';

afterEach(() => localStorage.clear());

describe('page storage keys', () => {
  it('all begin with the product word and a separator', () => {
    const keys = [UI_PREFERENCES_KEY, ...LOG_LEVEL_KEYS, ...RETIRED_AUTH_ENV_CACHE_KEYS, ...RETIRED_MODEL_SETTING_KEYS];
    expect(keys.filter((key) => !isProductStorageKey(key))).toEqual([]);
    expect(['orvexui', 'orvex', 'other-ui', 'orvex/ui'].filter(isProductStorageKey)).toEqual([]);
  });

  it('deletes the retired caches at start and keeps the current ones', () => {
    for (const key of [
      ...RETIRED_AUTH_ENV_CACHE_KEYS,
      'orvex:knowledge-upload-batches:v1',
      'orvex:knowledge-upload-batches:v1space-a',
      'orvex_auth_env_cache_v4',
      'orvex:knowledge-upload-batches:v2space-a',
      'orvex_custom_model_url',
    ]) {
      localStorage.setItem(key, '{}');
    }
    deleteRetiredStartupKeys(localStorage);
    expect(Object.keys(localStorage).sort()).toEqual([
      'orvex:knowledge-upload-batches:v2space-a',
      'orvex_auth_env_cache_v4',
      'orvex_custom_model_url',
    ]);
  });

  it('deletes every former model setting at a configuration synchronisation', () => {
    for (const key of RETIRED_MODEL_SETTING_KEYS) localStorage.setItem(key, 'x');
    localStorage.setItem('orvex_selected_model', 'kept');
    deleteRetiredModelSettings(localStorage);
    expect(Object.keys(localStorage)).toEqual(['orvex_selected_model']);
  });
});
