import { describe, expect, it } from 'vitest';
import { readUpdateCheckAnswer, resolverBase, updateCheckArguments } from './update-check';

describe('update check arguments', () => {
  it.each([
    [{}, '3.14.0', undefined, { flavor: 'enterprise', currentVersion: '3.14.0' }],
    [{ VITE_ORVEX_UPDATE_RESOLVER_BASE: ' https://r.example ' }, '', 'tok', { flavor: 'enterprise', baseUrl: 'https://r.example', authToken: 'tok' }],
    [{ VITE_ORVEX_UPDATE_RESOLVER_BASE: '   ' }, '3.14.0', '', { flavor: 'enterprise', currentVersion: '3.14.0' }],
    [{ VITE_ORVEX_UPDATE_RESOLVER_BASE: 5 }, '', undefined, { flavor: 'enterprise' }],
  ])('env %j, version %j, token %j', (env, version, token, expected) => {
    expect(updateCheckArguments(env, version, token)).toEqual(expected);
  });

  it('reads no base from a missing variable', () => {
    expect(resolverBase({})).toBeUndefined();
  });
});

describe('update check answer', () => {
  it('keeps the given links in order and the flags', () => {
    const answer = readUpdateCheckAnswer({
      version: '3.15.0', notes: 'n', publishedAt: '', updateAvailable: true, mandatory: true, minSupportedVersion: null,
      downloadPageUrl: 'https://d', releasePageUrl: null, websiteUrl: 'https://w', documentationUrl: '',
    });
    expect(answer.links).toEqual([{ kind: 'downloadPage', url: 'https://d' }, { kind: 'website', url: 'https://w' }]);
    expect(answer.mandatory).toBe(true);
    expect(answer.minSupportedVersion).toBeNull();
  });

  it('reads a malformed answer as empty rather than failing', () => {
    expect(readUpdateCheckAnswer(null)).toEqual({
      version: '', notes: '', publishedAt: '', updateAvailable: false, mandatory: false, minSupportedVersion: null, links: [],
    });
  });
});
