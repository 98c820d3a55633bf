#!/usr/bin/env node
'use strict';

// Loopback fakes of the maker's services and of a model provider. Prints one
// ready line of JSON with the listeners' URLs on stdout, then serves until it
// is signalled or its stdin closes. See ../ROUTES.md.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { readOptions } = require('../lib/options');
const { openRecord } = require('../lib/record');
const { makeCertificates } = require('../lib/tls');
const { startFakes } = require('../lib/server');

async function main() {
  const read = readOptions(process.env);
  if (!read.ok) {
    process.stderr.write(`fake-services: ${read.message}\n`);
    process.exit(2);
  }
  const { options } = read;
  let certificates = null;
  let madeDir = null;
  if (options.tls) {
    const dir = options.tlsDir ?? (madeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-fake-tls-')));
    fs.mkdirSync(dir, { recursive: true });
    certificates = makeCertificates(dir);
  }
  const fakes = await startFakes({ record: openRecord(options.recordPath), certificates, routes: options.routes, fs });
  const stop = async () => {
    await fakes.close();
    if (madeDir) fs.rmSync(madeDir, { recursive: true, force: true });
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // A parent holding our stdin as a pipe ends us by closing it.
  const input = fs.fstatSync(0);
  if (input.isFIFO() || input.isSocket()) {
    process.stdin.on('end', stop);
    process.stdin.resume();
  }
  process.stdout.write(`${JSON.stringify({ ready: true, ...fakes.ready, ca: certificates?.ca ?? null })}\n`);
}

main().catch((err) => {
  process.stderr.write(`fake-services: ${err.stack ?? err}\n`);
  process.exit(1);
});
