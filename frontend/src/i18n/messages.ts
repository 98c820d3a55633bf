// The frame's texts in both languages; "{name}" marks a placeholder. They are
// kept as JSON, which the bundle carries as one JSON.parse: JavaScriptCore
// builds an object literal of hundreds of properties about ten times slower,
// and that was a fifth of the page's start-up script.
import en from './messages.en.json';
import zh from './messages.zh.json';

export const MESSAGES = { zh, en } as const;

export type MessageKey = keyof typeof en;
