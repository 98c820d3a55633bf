import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { generate, camelCase } from '../generate.mjs';

const manifestPath = fileURLToPath(new URL('../../../src/app/commands/commands.json', import.meta.url));
const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));

test('every command gets one wrapper and one kind entry', () => {
  const ts = generate(manifest);
  for (const command of manifest.commands) {
    assert.ok(ts.includes(`    ${camelCase(command.name)}: (`), command.name);
    assert.ok(ts.includes(`  ${command.name}: "${command.kind}",`), command.name);
  }
  assert.equal(manifest.commands.length, 269);
});

test('optional arguments may be left out or null, required ones may not', () => {
  const ts = generate(manifest);
  assert.match(ts, /export interface LoadSessionArgs \{\n {2}"sessionId": string;\n {2}"cursor"\?: string \| null;/);
  assert.match(ts, /"attachments": unknown\[\];/);
});

test('records become interfaces and text choices unions', () => {
  const ts = generate(manifest);
  assert.match(ts, /export type ScreenshotFinishAction = "copy" \| "confirm";/);
  assert.match(ts, /"selection": ScreenshotSelection;/);
  assert.match(ts, /"entries": LogInput\[\];/);
});

test('a command whose arguments are all optional can be called without them', () => {
  const ts = generate(manifest);
  assert.ok(ts.includes('abortCua: (args?: AbortCuaArgs) => invoke("abort_cua", { ...args }),'));
  assert.ok(ts.includes('ping: () => invoke("ping", {}),'));
});
