import { describe, expect, it } from 'vitest';
import { OVERLAY_TEXTS, overlayTexts } from './texts';

describe('overlay texts', () => {
  it.each([
    ['zh-CN', OVERLAY_TEXTS.zh],
    ['ZH-tw', OVERLAY_TEXTS.zh],
    ['zh', OVERLAY_TEXTS.zh],
    ['en-US', OVERLAY_TEXTS.en],
    ['de-DE', OVERLAY_TEXTS.en],
    [undefined, OVERLAY_TEXTS.en],
  ])('the web view language %s picks its texts', (language, texts) => {
    expect(overlayTexts(language)).toBe(texts);
  });
});
