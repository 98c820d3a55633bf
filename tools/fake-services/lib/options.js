'use strict';

const fs = require('node:fs');
const { routesProblem } = require('./routes');

/**
 * Everything comes from the environment: FAKE_SCENARIO (a JSON file
 * {"routes": [...]}), FAKE_RECORD (the record file), FAKE_TLS_DIR (where the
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
    let parsed;
    try {
      parsed = JSON.parse(fs.readFileSync(scenario, 'utf8'));
    } catch (err) {
      return { ok: false, message: `cannot read FAKE_SCENARIO ${scenario}: ${err.message}` };
    }
    const problem = routesProblem(parsed?.routes);
    if (problem) return { ok: false, message: `FAKE_SCENARIO ${scenario}: ${problem}` };
    options.routes = parsed.routes;
  }
  return { ok: true, options };
}

function blank(value) {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

module.exports = { readOptions };
