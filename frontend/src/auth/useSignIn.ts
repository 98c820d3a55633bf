// This page instance's sign-in store, started once by the application frame.
import { useSyncExternalStore } from 'react';
import { currentLanguage } from '../i18n';
import { createSignInStore, listenForSignIn, type SignInState, type SignInStore } from './session';

let STORE: SignInStore | null = null;

export function signIn(): SignInStore {
  STORE ??= createSignInStore({ language: currentLanguage });
  return STORE;
}

// Listens for the browser's way back, then checks the stored session.
export function startSignIn(): () => void {
  const store = signIn();
  let stop: (() => Promise<void>) | null = null;
  let stopped = false;
  void listenForSignIn(store).then((unlisten) => {
    if (stopped) void unlisten();
    else stop = unlisten;
  });
  void store.check();
  return () => {
    stopped = true;
    void stop?.();
  };
}

export function useSignIn(): SignInState {
  const store = signIn();
  return useSyncExternalStore(store.subscribe, store.get);
}
