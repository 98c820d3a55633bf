// This page instance's interface preferences.
import { useSyncExternalStore } from 'react';
import { pageStorage } from './keys';
import { createPreferencesStore, type PreferencesStore, type UiPreferences } from './ui-preferences';

let STORE: PreferencesStore | null = null;

export function preferences(): PreferencesStore {
  STORE ??= createPreferencesStore(pageStorage());
  return STORE;
}

export function usePreferences(): UiPreferences {
  const store = preferences();
  return useSyncExternalStore(store.subscribe, store.get);
}
