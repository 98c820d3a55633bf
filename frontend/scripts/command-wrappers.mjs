#!/usr/bin/env node
// Puts the typed command wrappers where the page imports them from
// (generated/commands.ts). The CMake build hands over the file it generated
// through ORVEX_COMMAND_WRAPPERS; a plain npm run generates the same file from
// the manifest, so tests and builds outside CMake see identical wrappers.
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const output = resolve(here, '../generated/commands.ts');
mkdirSync(dirname(output), { recursive: true });

const built = process.env.ORVEX_COMMAND_WRAPPERS;
if (built) {
  copyFileSync(built, output);
} else {
  const { generate } = await import(resolve(root, 'tools/command-wrappers/generate.mjs'));
  const manifest = JSON.parse(readFileSync(resolve(root, 'src/app/commands/commands.json'), 'utf8'));
  writeFileSync(output, generate(manifest));
}
