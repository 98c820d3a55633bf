// Short notices at the bottom of the frame.
import { useSyncExternalStore } from 'react';

export interface Toast {
  id: number;
  text: string;
}

export const TOAST_MS = 4_000;

let TOASTS: Toast[] = [];
let NEXT_ID = 1;
const LISTENERS = new Set<() => void>();

function set(next: Toast[]): void {
  TOASTS = next;
  for (const listener of Array.from(LISTENERS)) listener();
}

export function showToast(text: string): void {
  const id = NEXT_ID++;
  set([...TOASTS, { id, text }]);
  setTimeout(() => dismissToast(id), TOAST_MS);
}

export function dismissToast(id: number): void {
  set(TOASTS.filter((toast) => toast.id !== id));
}

export function useToasts(): Toast[] {
  return useSyncExternalStore(
    (listener) => {
      LISTENERS.add(listener);
      return () => LISTENERS.delete(listener);
    },
    () => TOASTS,
  );
}
