'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { LineFramer, encodeFrame } = require('../lib/framing');

function feed(framer, chunks) {
  const items = [];
  for (const chunk of chunks) items.push(...framer.push(Buffer.from(chunk)));
  return items;
}

test('split two lines on two writes', () => {
  const framer = new LineFramer();
  assert.deepEqual(feed(framer, ['{"a":1}\n{"b"', ':2}\n']), [{ line: '{"a":1}' }, { line: '{"b":2}' }]);
  assert.deepEqual(framer.end(), []);
});

test('many lines in one chunk keep their order, empty lines included', () => {
  const framer = new LineFramer();
  assert.deepEqual(feed(framer, ['a\n\nb\nc\n']), [{ line: 'a' }, { line: '' }, { line: 'b' }, { line: 'c' }]);
});

test('a UTF-8 character split across chunks stays intact', () => {
  // "é" (2 bytes), "中" (3 bytes) and "😀" (4 bytes), cut at every byte.
  const bytes = Buffer.from('{"t":"é中😀"}\n');
  const framer = new LineFramer();
  const items = [];
  for (let i = 0; i < bytes.length; i++) items.push(...framer.push(bytes.subarray(i, i + 1)));
  assert.deepEqual(items, [{ line: '{"t":"é中😀"}' }]);
});

test('the last line without a newline is emitted at the end', () => {
  const framer = new LineFramer();
  assert.deepEqual(feed(framer, ['first\nlast']), [{ line: 'first' }]);
  assert.deepEqual(framer.end(), [{ line: 'last' }]);
  assert.deepEqual(framer.end(), [], 'nothing is emitted twice');
});

test('a carriage return before the newline is not part of the line', () => {
  const framer = new LineFramer();
  assert.deepEqual(feed(framer, ['one\r\ntwo\r', '\n']), [{ line: 'one' }, { line: 'two' }]);
});

test('a truncated UTF-8 character at the end is an error value, not a crash', () => {
  const framer = new LineFramer();
  assert.deepEqual(framer.push(Buffer.from([0x61, 0xe4, 0xb8])), []);
  const [item] = framer.end();
  assert.equal(item.error.code, 'STANDIN_ERR_INVALID_UTF8');
});

test('bytes that are not UTF-8 make one error and the next line reads normally', () => {
  const framer = new LineFramer();
  const items = framer.push(Buffer.concat([Buffer.from([0xff, 0xfe, 0x0a]), Buffer.from('ok\n')]));
  assert.equal(items[0].error.code, 'STANDIN_ERR_INVALID_UTF8');
  assert.deepEqual(items[1], { line: 'ok' });
});

test('maximum line length: a line of exactly the limit passes, one byte more is skipped to its newline', () => {
  const framer = new LineFramer({ maxLineBytes: 8 });
  const items = feed(framer, ['12345678\n', '1234', '56789', 'more bytes of the same line\n', 'next\n']);
  assert.deepEqual(items[0], { line: '12345678' });
  assert.equal(items[1].error.code, 'STANDIN_ERR_LINE_TOO_LONG');
  assert.match(items[1].error.message, /limit of 8 bytes/);
  assert.deepEqual(items[2], { line: 'next' });
  assert.equal(items.length, 3);
});

test('maximum line length counts bytes, not characters', () => {
  const framer = new LineFramer({ maxLineBytes: 5 });
  // Two characters, six bytes.
  const [item] = feed(framer, ['中中\n']);
  assert.equal(item.error.code, 'STANDIN_ERR_LINE_TOO_LONG');
});

test('an overlong last line without a newline is reported at the end', () => {
  const framer = new LineFramer({ maxLineBytes: 4 });
  assert.deepEqual(feed(framer, ['abcdefgh']), []);
  const [item] = framer.end();
  assert.equal(item.error.code, 'STANDIN_ERR_LINE_TOO_LONG');
});

test('chunks the reader reuses do not change lines already buffered', () => {
  const framer = new LineFramer();
  const chunk = Buffer.from('abc');
  framer.push(chunk);
  chunk.write('xyz');
  assert.deepEqual(framer.push(Buffer.from('\n')), [{ line: 'abc' }]);
});

test('an encoded frame is one line even when its strings hold line feeds', () => {
  const line = encodeFrame({ text: 'a\nb\r\nc' });
  assert.equal(line.indexOf('\n'), line.length - 1);
  assert.deepEqual(JSON.parse(line), { text: 'a\nb\r\nc' });
});
