import { describe, expect, it } from 'vitest';
import { isMissingCommand } from './missing-command';

describe('isMissingCommand', () => {
  it.each([
    ['Unknown command: nemora_current_user', true],
    ['unknown COMMAND start_login_flow', true],
    [new Error('command `nemora_logout` not found'), true],
    [{ message: 'Command auth:login does not exist' }, true],
    ['Nemora auth token is empty', false],
    ['invalid args `token` for command `nemora_current_user`: missing field', false],
    ['the command was found but failed', false],
    [null, false],
    [42, false],
  ])('%s → %s', (failure, missing) => {
    expect(isMissingCommand(failure)).toBe(missing);
  });
});
