// The conversation view's texts, kept in the frame's dictionary with its own
// messages (modes, start heading, lost connection).
import { translate, type Language, type MessageKey } from '../i18n';

export type { Language } from '../i18n';

export type TextKey = MessageKey;

export type Translate = (key: TextKey, values?: Record<string, string | number>) => string;

export function translator(language: Language): Translate {
  return (key, values = {}) => translate(language, key, values);
}
