#!/usr/bin/env node
'use strict';

// Stands in for the Gateway: the application runs `node <this file>` and speaks
// newline-delimited JSON over stdin and stdout. See ../PROTOCOL.md.

const { readOptions } = require('../lib/options');
const { createGateway } = require('../lib/gateway');
const { createLog } = require('../lib/log');
const { openRecorder } = require('../lib/recorder');
const { readReplies } = require('../lib/replies');
const { openStateDir } = require('../lib/state-file');
const { openCueChannel } = require('../lib/controls');
const { version } = require('../package.json');

const log = createLog((line) => process.stderr.write(`${line}\n`));

const read = readOptions(process.env);
if (!read.ok) {
  log.warn(read.message);
  process.exit(2);
}
const { options } = read;

let recorder;
if (options.recordPath) {
  const opened = openRecorder(options.recordPath);
  if (!opened.ok) {
    log.warn(opened.message);
    process.exit(2);
  }
  recorder = opened.recorder;
}

let replies;
if (options.repliesPath) {
  const loaded = readReplies(options.repliesPath);
  if (!loaded.ok) {
    log.warn(loaded.message);
    process.exit(2);
  }
  replies = loaded.script;
}

let state;
if (options.stateDir) {
  const opened = openStateDir(options.stateDir);
  if (!opened.ok) {
    log.warn(opened.message);
    process.exit(2);
  }
  state = opened.state;
  if (state.warning) log.warn(state.warning);
}

// Writes to a pipe are synchronous on Linux, so exiting right after a write
// loses nothing.
const gateway = createGateway(options, {
  writeLine: (data) => process.stdout.write(data),
  exit: (code) => process.exit(code),
  timers: { setTimeout, clearTimeout },
  now: Date.now,
  pid: process.pid,
  version,
  log,
  recorder,
  state,
  replies,
});

// The reader went away: there is no one left to answer.
process.stdout.on('error', () => process.exit(0));
process.on('SIGTERM', () => gateway.close('signal'));
process.on('SIGINT', () => gateway.close('signal'));

if (options.controlPath) {
  const opened = openCueChannel(options.controlPath, {
    release: (name) => gateway.cue('release', name),
    emit: (frame) => gateway.cue('emit', frame),
    exit: () => gateway.cue('exit'),
    log,
  });
  if (!opened.ok) {
    log.warn(opened.message);
    process.exit(2);
  }
}

gateway.start();
if (options.traits.ignoresStdin) {
  setInterval(() => {}, 1 << 30);
} else {
  process.stdin.on('data', (chunk) => gateway.input(chunk));
  process.stdin.on('end', () => gateway.endInput());
}
