#!/usr/bin/env node
// Writes the page's typed command wrappers from the command manifest:
//   node generate.mjs MANIFEST OUTPUT.ts
// The wrappers take the page bridge's invoke function, so the file has no
// imports and suits any bundler.

import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { pathToFileURL } from 'node:url';

const SCALARS = {
  text: 'string',
  boolean: 'boolean',
  u32: 'number',
  u64: 'number',
  i64: 'number',
  number: 'number',
  json: 'unknown',
  json_object: 'Record<string, unknown>',
  texts: 'string[]',
  json_values: 'unknown[]',
  bytes: 'number[]',
  text_pairs: 'Array<[string, string]>',
  text_map: 'Record<string, string>',
};

// "screenshot_capture::ScreenshotSelection" → "ScreenshotSelection".
export function typeName(qualified) {
  return qualified.split('::').pop();
}

// "nemora_talvo_template_json" → "nemoraTalvoTemplateJson".
export function camelCase(name) {
  return name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
}

function pascalCase(name) {
  const camel = camelCase(name);
  return camel.charAt(0).toUpperCase() + camel.slice(1);
}

function tsType(arg) {
  if (arg.type === 'record') return typeName(arg.record);
  if (arg.type === 'records') return `${typeName(arg.record)}[]`;
  const type = SCALARS[arg.type];
  if (!type) throw new Error(`unknown argument type ${arg.type}`);
  return type;
}

function field(arg) {
  const optional = arg.optional ? '?' : '';
  const nullable = arg.optional ? ' | null' : '';
  return `  ${JSON.stringify(arg.key)}${optional}: ${tsType(arg)}${nullable};`;
}

function recordDeclaration(record) {
  const name = typeName(record.name);
  if (record.choices) return `export type ${name} = ${record.choices.map((c) => JSON.stringify(c)).join(' | ')};`;
  return [`export interface ${name} {`, ...record.fields.map(field), '}'].join('\n');
}

export function generate(manifest) {
  const out = [
    '// Generated from the command manifest by tools/command-wrappers/generate.mjs; do not edit.',
    '',
    'export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;',
    '',
  ];
  for (const record of manifest.records) out.push(recordDeclaration(record), '');

  for (const command of manifest.commands) {
    if (command.args.length === 0) continue;
    out.push(`export interface ${pascalCase(command.name)}Args {`, ...command.args.map(field), '}', '');
  }

  out.push('export const COMMAND_KINDS = {');
  for (const command of manifest.commands) out.push(`  ${command.name}: ${JSON.stringify(command.kind)},`);
  out.push('} as const;', '', 'export type CommandName = keyof typeof COMMAND_KINDS;', '');

  out.push('export function createCommands(invoke: Invoke) {', '  return {');
  for (const command of manifest.commands) {
    const name = JSON.stringify(command.name);
    if (command.args.length === 0) {
      out.push(`    ${camelCase(command.name)}: () => invoke(${name}, {}),`);
    } else {
      const allOptional = command.args.every((arg) => arg.optional);
      const param = `args${allOptional ? '?' : ''}: ${pascalCase(command.name)}Args`;
      out.push(`    ${camelCase(command.name)}: (${param}) => invoke(${name}, { ...args }),`);
    }
  }
  out.push('  };', '}', '');
  return out.join('\n');
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [manifestPath, outputPath] = process.argv.slice(2);
  if (!manifestPath || !outputPath) {
    console.error('usage: generate.mjs MANIFEST OUTPUT.ts');
    process.exit(2);
  }
  const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
  mkdirSync(dirname(outputPath), { recursive: true });
  writeFileSync(outputPath, generate(manifest));
}
