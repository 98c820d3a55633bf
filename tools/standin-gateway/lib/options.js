'use strict';

const { SCENARIOS } = require('./scenarios');
const { DEFAULT_MAX_LINE_BYTES } = require('./framing');

// Every knob comes from the environment, because the application starts the
// stand-in with the entry script as its only argument.
const NUMBERS = Object.freeze([
  { key: 'delayMs', name: 'STANDIN_DELAY_MS', min: 0, fallback: 2000 },
  { key: 'crashAfter', name: 'STANDIN_CRASH_AFTER', min: 1, fallback: 1 },
  { key: 'exitCode', name: 'STANDIN_EXIT_CODE', min: 0, max: 255, fallback: 1 },
  { key: 'hugeBytes', name: 'STANDIN_HUGE_BYTES', min: 1, fallback: 5 * 1024 * 1024 },
  // Past the application's 64 MiB line limit.
  { key: 'oversizedBytes', name: 'STANDIN_OVERSIZED_BYTES', min: 1, fallback: 70 * 1024 * 1024 },
  { key: 'deltaMs', name: 'STANDIN_DELTA_MS', min: 0, fallback: 30 },
  { key: 'maxLineBytes', name: 'STANDIN_MAX_LINE_BYTES', min: 1, fallback: DEFAULT_MAX_LINE_BYTES },
  // The size of the package a connector build commit writes.
  { key: 'exportBytes', name: 'STANDIN_EXPORT_BYTES', min: 0, fallback: 4096 },
]);

/**
 * @param {Record<string, string|undefined>} env
 * @return {{ok: true, options: object}|{ok: false, message: string}}
 */
function readOptions(env) {
  const scenario = (env.STANDIN_SCENARIO ?? '').trim() || 'chat';
  if (!Object.hasOwn(SCENARIOS, scenario)) {
    return {
      ok: false,
      message: `unknown STANDIN_SCENARIO "${scenario}"; known: ${Object.keys(SCENARIOS).join(', ')}`,
    };
  }
  const options = {
    scenario,
    traits: SCENARIOS[scenario],
    recordPath: blankToNull(env.STANDIN_RECORD),
    repliesPath: blankToNull(env.STANDIN_REPLIES),
    stateDir: blankToNull(env.STANDIN_STATE_DIR),
    controlPath: blankToNull(env.STANDIN_CONTROL),
    // The application names its data directory to its Gateway.
    appHome: blankToNull(env.ORVEX_APP_HOME),
  };
  for (const { key, name, min, max = Number.MAX_SAFE_INTEGER, fallback } of NUMBERS) {
    const raw = (env[name] ?? '').trim();
    if (raw === '') {
      options[key] = fallback;
      continue;
    }
    const value = /^\d+$/.test(raw) ? Number(raw) : NaN;
    if (!Number.isSafeInteger(value) || value < min || value > max) {
      return { ok: false, message: `${name} must be a whole number from ${min} to ${max}, got "${raw}"` };
    }
    options[key] = value;
  }
  return { ok: true, options };
}

function blankToNull(value) {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

module.exports = { readOptions };
