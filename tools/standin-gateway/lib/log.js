'use strict';

// Standard error is free text that the application logs line by line. It logs
// a line as information when it carries this prefix and a JSON object, and
// any other line as a warning; the stand-in uses both forms on purpose.
const INFO_PREFIX = '[orvex-provider] ';

/**
 * @param {(line: string) => void} writeLine one line of standard error, newline excluded
 */
function createLog(writeLine) {
  return {
    /** @param {string} event dotted name @param {string} message */
    info(event, message) {
      writeLine(`${INFO_PREFIX}${JSON.stringify({ event, message })}`);
    },
    /** @param {string} message */
    warn(message) {
      writeLine(`standin-gateway: ${message.replace(/[\r\n]+/g, ' ')}`);
    },
  };
}

module.exports = { createLog };
