'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const protocol = require('../lib/protocol');
const { HANDSHAKE_IDS } = require('../lib/constants');
const { inProcess, commandFrame } = require('../test-support/harness');

test('a command frame as the application writes it is read with its id, name, params and trace id', () => {
  const line = JSON.stringify(commandFrame('session.list', { limit: 5 }, 'cmd_desktop_session_list_1_2', 'trace-1'));
  assert.deepEqual(protocol.parseFrameLine(line), {
    command: { commandId: 'cmd_desktop_session_list_1_2', name: 'session.list', params: { limit: 5 }, traceId: 'trace-1' },
  });
});

test('frames that are not commands are refused with a stable code', () => {
  const cases = [
    ['not json', 'STANDIN_ERR_INVALID_JSON', undefined],
    ['42', 'STANDIN_ERR_INVALID_FRAME', undefined],
    ['[{"type":"command"}]', 'STANDIN_ERR_INVALID_FRAME', undefined],
    ['{"type":"result","commandId":"c1"}', 'STANDIN_ERR_INVALID_FRAME', 'c1'],
    ['{"type":"command","commandId":"c2"}', 'STANDIN_ERR_INVALID_FRAME', 'c2'],
    ['{"type":"command","payload":{"name":"x"}}', 'STANDIN_ERR_INVALID_FRAME', undefined],
    ['{"type":"command","commandId":"c3","payload":{"params":{}}}', 'STANDIN_ERR_INVALID_FRAME', 'c3'],
    ['{"type":"command","commandId":"c4","payload":{"name":"x","params":[1]}}', 'STANDIN_ERR_INVALID_FRAME', 'c4'],
  ];
  for (const [line, code, commandId] of cases) {
    const parsed = protocol.parseFrameLine(line);
    assert.equal(parsed.error?.code, code, line);
    assert.equal(parsed.commandId, commandId, line);
  }
});

test('a command without params gets an empty params object; its payload id stands in for a missing commandId', () => {
  const parsed = protocol.parseFrameLine('{"type":"command","payload":{"id":"cmd_p","name":"config.get"}}');
  assert.deepEqual(parsed.command, { commandId: 'cmd_p', name: 'config.get', params: {} });
});

test('control frames from the application are recognised, not refused', () => {
  assert.deepEqual(protocol.parseFrameLine('{"type":"control","name":"package.source_ref"}'), {
    control: { name: 'package.source_ref', frame: { type: 'control', name: 'package.source_ref' } },
  });
});

test('result frames carry the command id and trace id; failures carry code, message and retryable', () => {
  const command = { commandId: 'cmd_a_1_1', name: 'session.list', traceId: 't9' };
  assert.deepEqual(protocol.resultFrame(command, protocol.ok({ n: 1 })), {
    type: 'result',
    protocolVersion: '1',
    id: 'result_cmd_a_1_1',
    commandId: 'cmd_a_1_1',
    command: 'session.list',
    traceId: 't9',
    payload: { ok: true, data: { n: 1 } },
  });
  const failed = protocol.resultFrame({ commandId: 'c', name: 'n' }, protocol.fail('x.y', 'nope'));
  assert.deepEqual(failed.payload, { ok: false, error: { code: 'x.y', message: 'nope', retryable: false } });
  assert.equal('traceId' in failed, false);
});

test('the ready frame is the first frame and meets the application ready test', () => {
  const h = inProcess();
  assert.equal(h.frames.length, 1);
  const [ready] = h.frames;
  assert.equal(ready.type, 'lifecycle');
  assert.equal(ready.payload.status, 'ready');
  assert.equal(ready.payload.pid, 4242);
});

test('handshake: each of the four commands gets one ok result under its fixed id, with data', () => {
  const h = inProcess();
  for (const [name, id] of Object.entries(HANDSHAKE_IDS)) h.send(name, {}, { commandId: id });
  const results = h.frames.filter((f) => f.type === 'result');
  assert.deepEqual(
    results.map((f) => f.commandId),
    Object.values(HANDSHAKE_IDS),
  );
  for (const result of results) {
    assert.equal(result.payload.ok, true, result.command);
    assert.equal(typeof result.payload.data, 'object', result.command);
    assert.notEqual(result.payload.data, null, result.command);
  }
  const [version, schema, health, capability] = results.map((f) => f.payload.data);
  assert.equal(version.protocolVersion, '1');
  assert.equal(version.version, '0.0.0-test');
  assert.ok(schema.commands.includes('session.send'));
  assert.ok(schema.events.includes('message.delta'));
  assert.equal(health.status, 'ok');
  assert.deepEqual(capability.modes, ['chat', 'code', 'cowork', 'cua']);
});

test('an unknown command gets a failed result, not an error frame', () => {
  const h = inProcess();
  const id = h.send('git.no_such_command', {});
  const result = h.result(id);
  assert.equal(result.payload.ok, false);
  assert.equal(result.payload.error.code, 'standin.command_unsupported');
  assert.equal(h.frames.some((f) => f.type === 'error'), false);
});

test('an unreadable line gets an error frame and the next command is still served', () => {
  const h = inProcess();
  h.sendLine('{"broken":\n');
  const id = h.send('config.get');
  const error = h.frames.find((f) => f.type === 'error');
  assert.equal(error.error.code, 'STANDIN_ERR_INVALID_JSON');
  assert.equal(error.error.retryable, false);
  assert.equal(h.result(id).payload.ok, true);
});

test('a blank line is ignored', () => {
  const h = inProcess();
  h.sendLine('   \n\n');
  assert.equal(h.frames.length, 1);
});

test('every received frame is recorded as the line it came in; unparseable lines are not', () => {
  const h = inProcess();
  h.sendLine('not json\n');
  const id = h.send('config.get');
  h.sendLine('{"type":"control","name":"package.source_ref"}\n');
  assert.equal(h.recorded.length, 2);
  assert.equal(JSON.parse(h.recorded[0]).commandId, id);
  assert.equal(JSON.parse(h.recorded[1]).type, 'control');
});
