// The theme after the first paint: the document's inline script has set the
// class from the stored preference; this keeps it following the preference
// and, for "system", the system's colour scheme.
import { useEffect } from 'react';
import type { Theme } from '../storage/ui-preferences';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function isDark(theme: Theme, systemPrefersDark: boolean): boolean {
  return theme === 'dark' || (theme === 'system' && systemPrefersDark);
}

export function useTheme(theme: Theme): void {
  useEffect(() => {
    const query = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
    const apply = () => document.documentElement.classList.toggle('dark', isDark(theme, query?.matches === true));
    apply();
    if (theme !== 'system' || !query) return;
    query.addEventListener('change', apply);
    return () => query.removeEventListener('change', apply);
  }, [theme]);
}
