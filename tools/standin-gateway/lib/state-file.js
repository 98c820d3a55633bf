'use strict';

const fs = require('node:fs');
const path = require('node:path');

// The conversations of a stand-in kept in a directory, so that they outlive
// the process: the application restarts its Gateway, and people restart the
// application. One JSON file, replaced whole on every change.

const STATE_FILE = 'sessions.json';
const STATE_VERSION = 1;

/**
 * Opens (creating it) the state directory and reads what an earlier life left.
 * A file that cannot be read is moved aside, not overwritten, and the stand-in
 * starts afresh.
 * @param {string} dir
 * @return {{ok: true, state: {saved: object|null, warning: string|null, save: (text: string) => void}}
 *   |{ok: false, message: string}}
 */
function openStateDir(dir) {
  const file = path.join(dir, STATE_FILE);
  try {
    fs.mkdirSync(dir, { recursive: true });
  } catch (err) {
    return { ok: false, message: `cannot create the state directory ${dir}: ${err.message}` };
  }
  let saved = null;
  let warning = null;
  let text = null;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code !== 'ENOENT') return { ok: false, message: `cannot read the state file ${file}: ${err.message}` };
  }
  if (text !== null) {
    saved = parseState(text);
    if (saved === null) {
      const aside = `${file}.unreadable-${Date.now()}`;
      try {
        fs.renameSync(file, aside);
      } catch (err) {
        return { ok: false, message: `cannot move the unreadable state file ${file} aside: ${err.message}` };
      }
      warning = `the state file ${file} was not readable; moved to ${aside}, starting with the sample sessions`;
    }
  }
  return { ok: true, state: { saved, warning, save: (content) => writeWhole(file, content) } };
}

/**
 * The saved state, or null when the text is not one.
 * @return {{planningDefault: boolean, sessions: Array<object>, workbench: object|null}|null}
 */
function parseState(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!value || value.version !== STATE_VERSION || !Array.isArray(value.sessions)) return null;
  const workbench = value.workbench && typeof value.workbench === 'object' ? value.workbench : null;
  return { planningDefault: value.planningDefault === true, sessions: value.sessions.filter(isSavedSession), workbench };
}

function isSavedSession(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    typeof value.sessionId === 'string' &&
    typeof value.mode === 'string' &&
    Array.isArray(value.messages) &&
    value.messages.every((m) => m && typeof m.role === 'string' && typeof m.text === 'string')
  );
}

/** The state as it is written. */
function stateText(store) {
  return JSON.stringify({
    version: STATE_VERSION,
    planningDefault: store.planningDefault,
    sessions: [...store.sessions.values()],
    workbench: store.workbench ?? null,
  });
}

// A crash mid-write leaves the previous file whole: write aside, flush, rename.
function writeWhole(file, content) {
  const temporary = `${file}.tmp-${process.pid}`;
  const fd = fs.openSync(temporary, 'w', 0o600);
  try {
    fs.writeSync(fd, content);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temporary, file);
}

module.exports = { openStateDir, parseState, stateText, STATE_FILE };
