import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPreferencesStore, parseUiPreferences } from './ui-preferences';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

describe('interface preferences', () => {
  it('start with the defaults, in Chinese, on a first start', () => {
    const store = createPreferencesStore(localStorage);
    expect(store.wasStored()).toBe(false);
    expect(store.get()).toMatchObject({
      activeMode: 'cowork',
      theme: 'system',
      fontSize: 14,
      language: 'zh',
      leftSidebarOpen: true,
      leftSidebarWidth: 270,
      rightSidebarWidth: 256,
      cuaMode: 'fast',
      saasCUAMode: 'execute',
      saasCUATaskModel: 'basic',
      tourPhase: 'completed',
      verifyAnswers: true,
    });
  });

  it.each([
    [{ activeMode: 'code' }, 'code'],
    [{ activeMode: 'chat' }, 'cowork'],
    [{ activeMode: 'cua' }, 'cowork'],
    [{ activeMode: 'cua', showCuaEntry: true }, 'cua'],
    [{ activeMode: 'browse' }, 'cowork'],
  ])('%j starts in mode %s', (stored, mode) => {
    expect(parseUiPreferences(JSON.stringify(stored)).activeMode).toBe(mode);
  });

  it.each([
    [{ fontSize: 40 }, 'fontSize', 18],
    [{ fontSize: 3 }, 'fontSize', 12],
    [{ fontSize: '16' }, 'fontSize', 14],
    [{ language: 'en' }, 'language', 'en'],
    [{ language: 'fr' }, 'language', 'zh'],
    [{ theme: 'dark' }, 'theme', 'dark'],
    [{ theme: 'neon' }, 'theme', 'system'],
    [{ verifyAnswers: false }, 'verifyAnswers', true],
    [{ saasCUATaskModel: 'ultra' }, 'saasCUATaskModel', 'ultra'],
  ])('%j reads %s as %j', (stored, field, value) => {
    expect(parseUiPreferences(JSON.stringify(stored))[field as 'theme']).toBe(value);
  });

  it('survives unreadable text and keeps the values other views own', () => {
    expect(parseUiPreferences('{not json').language).toBe('zh');
    expect(parseUiPreferences('[1,2]').activeMode).toBe('cowork');
    const kept = parseUiPreferences(JSON.stringify({ workDir: '/w', gitBranch: 'main', cuaProvider: 'p' }));
    expect(kept).toMatchObject({ workDir: '/w', gitBranch: 'main', cuaProvider: 'p' });
  });

  it('writes 100 ms after the last change, verifyAnswers always true', () => {
    const store = createPreferencesStore(localStorage);
    store.update({ language: 'en' });
    vi.advanceTimersByTime(60);
    store.update({ fontSize: 16 });
    vi.advanceTimersByTime(99);
    expect(localStorage.getItem('orvex-ui')).toBeNull();
    vi.advanceTimersByTime(1);
    const written = JSON.parse(localStorage.getItem('orvex-ui')!);
    expect(written).toMatchObject({ language: 'en', fontSize: 16, verifyAnswers: true });
    expect(createPreferencesStore(localStorage).get().language).toBe('en');
  });

  it('tells subscribers the new and the previous preferences', () => {
    const store = createPreferencesStore(localStorage);
    const seen: string[] = [];
    store.subscribe((next, previous) => seen.push(`${previous.language}->${next.language}`));
    store.update({ language: 'en' });
    expect(seen).toEqual(['zh->en']);
  });
});
