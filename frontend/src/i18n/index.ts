// Both languages of the application: "zh" (the default on a first start) and
// "en", kept as the `language` preference.
import { logger } from '../logging';
import { preferences, usePreferences } from '../storage/preferences';
import type { Language } from '../storage/ui-preferences';
import { loadedMessages, loadMessages, type MessageKey } from './messages';

export type { Language } from '../storage/ui-preferences';
export type { MessageKey } from './messages';

const log = logger('i18n');

export function hasLanguage(language: Language): boolean {
  return loadedMessages(language) !== undefined;
}

// The page's start and a change of language fetch the language's texts
// before a render shows them; anything asking earlier gets Chinese.
export function loadLanguage(language: Language): Promise<void> {
  return loadMessages(language).then(() => undefined);
}

export function translate(language: Language, key: MessageKey, params: Record<string, string | number> = {}): string {
  let messages = loadedMessages(language);
  if (!messages) {
    loadLanguage(language).catch(() => undefined);
    messages = loadedMessages('zh')!;
  }
  const text: string = messages[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

export function numberLocale(language: Language): string {
  return language === 'zh' ? 'zh-CN' : 'en-US';
}

export function formatNumber(language: Language, value: number): string {
  return new Intl.NumberFormat(numberLocale(language)).format(value);
}

export function currentLanguage(): Language {
  return preferences().get().language;
}

export function t(key: MessageKey, params?: Record<string, string | number>): string {
  return translate(currentLanguage(), key, params);
}

export interface I18n {
  language: Language;
  t(key: MessageKey, params?: Record<string, string | number>): string;
  formatNumber(value: number): string;
  setLanguage(language: Language): void;
}

export function useI18n(): I18n {
  const { language } = usePreferences();
  return {
    language,
    t: (key, params) => translate(language, key, params),
    formatNumber: (value) => formatNumber(language, value),
    setLanguage: (next) =>
      void loadLanguage(next).then(
        () => preferences().update({ language: next }),
        (error: unknown) => log.warn('language.load_failed', 'The texts of a language did not arrive', { language: next, error: String(error) }),
      ),
  };
}
