// Page storage keys the page itself reads or clears. Every key begins with
// the product word and a separator; no credential is kept here.
export const UI_PREFERENCES_KEY = 'orvex-ui';

export const RETIRED_AUTH_ENV_CACHE_KEYS = [
  'orvex_auth_env_cache_v1',
  'orvex_auth_env_cache_v2',
  'orvex_auth_env_cache_v3',
] as const;

// The first upload-batch store was kept per scope under this prefix.
export const RETIRED_KNOWLEDGE_UPLOAD_PREFIX = 'orvex:knowledge-upload-batches:v1';

// Former custom-model and DeepSeek settings, cleared at every configuration
// synchronisation with the Gateway.
export const RETIRED_MODEL_SETTING_KEYS = [
  'orvex_test_settings_base_url',
  'orvex_test_custom_model_enabled',
  'orvex_test_custom_model_url',
  'orvex_test_custom_model_name',
  'orvex_test_custom_model_api_key',
  'orvex_test_custom_model_vision_capable',
  'orvex_custom_model_enabled',
  'orvex_custom_model_url',
  'orvex_custom_model_name',
  'orvex_custom_model_api_key',
  'orvex_custom_model_vision_capable',
  'orvex_test_custom_model_context_window',
  'orvex_custom_model_context_window',
  'orvex_test_custom_model_max_output_tokens',
  'orvex_custom_model_max_output_tokens',
  'orvex_test_custom_model_reasoning_effort',
  'orvex_custom_model_reasoning_effort',
  'orvex_test_model_sources',
  'orvex_test_available_models',
  'orvex_test_model_mappings',
  'orvex_test_model_role_mappings',
  'orvex_local_model_entry_overrides_v1',
  'orvex_test_model_provider_rows',
  'orvex_test_deepseek_api_key',
  'orvex_test_deepseek_flash_reasoning_effort',
  'orvex_test_deepseek_pro_reasoning_effort',
  'orvex_deepseek_api_key',
  'orvex_deepseek_flash_reasoning_effort',
  'orvex_deepseek_pro_reasoning_effort',
] as const;

const PRODUCT_KEY = /^orvex[-_:.]/;

export function isProductStorageKey(key: string): boolean {
  return PRODUCT_KEY.test(key);
}

export function pageStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

function remove(storage: Storage, keys: readonly string[]): void {
  for (const key of keys) {
    try {
      storage.removeItem(key);
    } catch {
      // storage that refuses a removal keeps the stale key; nothing reads it
    }
  }
}

export function deleteRetiredAuthEnvCaches(storage: Storage | undefined): void {
  if (storage) remove(storage, RETIRED_AUTH_ENV_CACHE_KEYS);
}

export function deleteRetiredModelSettings(storage: Storage | undefined): void {
  if (storage) remove(storage, RETIRED_MODEL_SETTING_KEYS);
}

// Run once at start.
export function deleteRetiredStartupKeys(storage: Storage | undefined): void {
  if (!storage) return;
  deleteRetiredAuthEnvCaches(storage);
  const uploads: string[] = [];
  for (let i = 0; i < storage.length; i += 1) {
    const key = storage.key(i);
    if (key?.startsWith(RETIRED_KNOWLEDGE_UPLOAD_PREFIX)) uploads.push(key);
  }
  remove(storage, uploads);
}
