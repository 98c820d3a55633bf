// The frame's texts in both languages; "{name}" marks a placeholder. They are
// kept as JSON, which the bundle carries as one JSON.parse: JavaScriptCore
// builds an object literal of hundreds of properties about ten times slower,
// and that was a fifth of the page's start-up script. Chinese, the first
// start's language, comes with the page; English is its own script, fetched
// before the first render that shows it.
import type { Language } from '../storage/ui-preferences';
import zh from './messages.zh.json';

export type MessageKey = keyof typeof zh;
export type Messages = Record<MessageKey, string>;

const IMPORTERS: Record<Exclude<Language, 'zh'>, () => Promise<{ default: Messages }>> = {
  en: () => import('./messages.en.json'),
};

const LOADED: Partial<Record<Language, Messages>> = { zh };
const LOADING = new Map<Language, Promise<Messages>>();

export function loadedMessages(language: Language): Messages | undefined {
  return LOADED[language];
}

// A script that failed to arrive is asked for again the next time.
export function loadMessages(language: Language): Promise<Messages> {
  const loaded = LOADED[language];
  if (loaded) return Promise.resolve(loaded);
  let loading = LOADING.get(language);
  if (!loading) {
    loading = IMPORTERS[language as Exclude<Language, 'zh'>]().then(
      (module) => (LOADED[language] = module.default),
      (error: unknown) => {
        LOADING.delete(language);
        throw error;
      },
    );
    LOADING.set(language, loading);
  }
  return loading;
}
