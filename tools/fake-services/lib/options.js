'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { routesProblem } = require('./routes');

/**
 * Everything comes from the environment: FAKE_SCENARIO (a JSON file
 * {"routes": [...], "include": [...]}), FAKE_RECORD (the record file), FAKE_TLS_DIR (where the
 * certificates go; a fresh temporary directory when unset), FAKE_NO_TLS=1.
 *
 * @param {Record<string, string|undefined>} env
 * @return {{ok: true, options: object}|{ok: false, message: string}}
 */
function readOptions(env) {
  const options = {
    recordPath: blank(env.FAKE_RECORD),
    tlsDir: blank(env.FAKE_TLS_DIR),
    tls: (env.FAKE_NO_TLS ?? '').trim() !== '1',
    routes: [],
  };
  const scenario = blank(env.FAKE_SCENARIO);
  if (scenario) {
    const loaded = readScenario(scenario, []);
    if (!loaded.ok) return loaded;
    options.routes = loaded.routes;
  }
  return { ok: true, options };
}

// A scenario's own routes, then those of the scenarios it includes (names
// relative to its folder), in order: the first route that matches answers.
function readScenario(file, including) {
  if (including.includes(file)) return { ok: false, message: `FAKE_SCENARIO ${file} includes itself` };
  let parsed;
  try {
    parsed = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    return { ok: false, message: `cannot read FAKE_SCENARIO ${file}: ${err.message}` };
  }
  const problem = routesProblem(parsed?.routes ?? (Array.isArray(parsed?.include) ? [] : undefined));
  if (problem) return { ok: false, message: `FAKE_SCENARIO ${file}: ${problem}` };
  const routes = [...(parsed.routes ?? [])];
  for (const name of parsed.include ?? []) {
    if (typeof name !== 'string') return { ok: false, message: `FAKE_SCENARIO ${file}: include names files` };
    const loaded = readScenario(path.resolve(path.dirname(file), name), [...including, file]);
    if (!loaded.ok) return loaded;
    routes.push(...loaded.routes);
  }
  return { ok: true, routes };
}

function blank(value) {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

module.exports = { readOptions };
