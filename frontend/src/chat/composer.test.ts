import { describe, expect, it } from 'vitest';
import {
  addPaths,
  checkComposer,
  dataUrlBase64,
  gatewayAttachment,
  namesOnlyFiles,
  pickedPaths,
  updateAttachment,
  type Attachment,
  type ComposerInput,
} from './composer';

const file: Attachment = { id: 'a1', name: 'notes.md', path: '/home/me/notes.md', kind: 'file' };

function input(fields: Partial<ComposerInput>): ComposerInput {
  return { text: '', attachments: [], mode: 'chat', turn: null, connection: 'ready', ...fields };
}

describe('checkComposer', () => {
  it.each<[string, Partial<ComposerInput>, ReturnType<typeof checkComposer>]>([
    ['text sends a new turn', { text: 'hi' }, { ok: true, action: 'send' }],
    ['an attachment alone sends', { attachments: [file] }, { ok: true, action: 'send' }],
    ['blank text is nothing to send', { text: ' \n\t ' }, { ok: false, action: 'send', block: 'empty' }],
    ['a restarting agent still takes the message', { text: 'hi', connection: 'restarting' }, { ok: true, action: 'send' }],
    ['a disabled agent does not', { text: 'hi', connection: 'disabled' }, { ok: false, action: 'send', block: 'connection' }],
    ['nor one that failed to restart', { text: 'hi', connection: 'failed' }, { ok: false, action: 'send', block: 'connection' }],
    ['text during a running turn steers it', { text: 'also this', turn: { turnId: 't', phase: 'running' } }, { ok: true, action: 'steer' }],
    ['steering while the agent waits for an answer', { text: 'x', turn: { turnId: 't', phase: 'waiting' } }, { ok: true, action: 'steer' }],
    ['no steering before the turn is accepted', { text: 'x', turn: { turnId: 't', phase: 'sending' } }, { ok: false, action: 'steer', block: 'sending' }],
    ['steering takes no files', { text: 'x', attachments: [file], turn: { turnId: 't', phase: 'running' } }, { ok: false, action: 'steer', block: 'steerAttachments' }],
    ['a computer-use turn cannot be steered', { text: 'x', mode: 'cua', turn: { turnId: 't', phase: 'running' } }, { ok: false, action: 'steer', block: 'cuaSteer' }],
    ['blank steering', { text: '  ', turn: { turnId: 't', phase: 'running' } }, { ok: false, action: 'steer', block: 'empty' }],
  ])('%s', (_, fields, expected) => {
    expect(checkComposer(input(fields))).toEqual(expected);
  });
});

describe('attachments', () => {
  it('adds picked and dropped paths once each, skipping what is not a path', () => {
    const list = addPaths([file], ['/home/me/notes.md', '/tmp/shot.PNG', '', 42, '/tmp/shot.PNG', '/srv/data']);
    expect(list.map((entry) => [entry.name, entry.kind, entry.mimeType])).toEqual([
      ['notes.md', 'file', undefined],
      ['shot.PNG', 'image', 'image/png'],
      ['data', 'file', undefined],
    ]);
    const same = [file];
    expect(addPaths(same, ['/home/me/notes.md'])).toBe(same);
  });

  it('reads every answer of the picker', () => {
    expect(pickedPaths('/a')).toEqual(['/a']);
    expect(pickedPaths(['/a', 3, '/b'])).toEqual(['/a', '/b']);
    expect(pickedPaths(null)).toEqual([]);
  });

  it('hands the native side a local file the Gateway can read', () => {
    expect(gatewayAttachment(file)).toEqual({
      id: 'a1',
      name: 'notes.md',
      kind: 'file',
      path: '/home/me/notes.md',
      localFile: { path: '/home/me/notes.md' },
      source: 'composer',
    });
  });
});

describe('pasting', () => {
  it.each<[string, boolean]>([
    ['/home/me/a.pdf', true],
    ['file:///home/me/a%20b.pdf\r\n/home/me/c.txt\n', true],
    ['FILE:///x', true],
    ['see /home/me/a.pdf', false],
    ['/home/me/a.pdf\nand some words', false],
    ['https://example.com/a.pdf', false],
    ['', false],
    ['\n  \n', false],
  ])('%j names only files: %s', (text, expected) => {
    expect(namesOnlyFiles(text)).toBe(expected);
  });

  it('takes the Base64 of a data URL and updates one attachment in place', () => {
    expect(dataUrlBase64('data:image/png;base64,iVBORw==')).toBe('iVBORw==');
    expect(dataUrlBase64('data:,')).toBe('');
    const list = [file, { ...file, id: 'a2', path: '/home/me/b.md' }];
    expect(updateAttachment(list, 'a2', { parse: { state: 'ready' } })[1].parse).toEqual({ state: 'ready' });
    expect(updateAttachment(list, 'a2', { parse: { state: 'ready' } })[0]).toBe(file);
    expect(updateAttachment(list, 'gone', { thumbnail: 'x' })).toBe(list);
    expect(addPaths([], ['/scans/page.TIF'])[0]).toMatchObject({ kind: 'image', mimeType: 'image/tiff' });
  });
});
