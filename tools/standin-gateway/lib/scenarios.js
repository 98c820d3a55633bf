'use strict';

// What the stand-in does, as data: process scenarios chosen by STANDIN_SCENARIO,
// the scripts of chat turns chosen by keywords in the message, and the
// sessions a fresh stand-in starts with.

/**
 * Process scenarios. Flags are read by the gateway and the output writer;
 * their numbers come from the environment (see options.js).
 */
const SCENARIOS = Object.freeze({
  chat: { description: 'Serve every command; chat turns follow the keyword scripts.' },
  'slow-handshake': {
    description: 'Delay each handshake reply by STANDIN_DELAY_MS.',
    delaysHandshake: true,
  },
  'crash-after': {
    description: 'Exit with STANDIN_EXIT_CODE right after writing STANDIN_CRASH_AFTER frames (the ready frame counts).',
    crashes: true,
  },
  garbage: {
    description:
      'Once the handshake is answered, write one line of STANDIN_OVERSIZED_BYTES, then a line that is not a frame before every frame.',
    writesGarbage: true,
  },
  'deep-frames': {
    description:
      'Once the handshake is answered, write one event frame nested DEEP_FRAME_DEPTHS deep each, then an unterminated line of "[".',
    writesDeepFrames: true,
  },
  'huge-frame': {
    description: 'Once the handshake is answered, write one event frame of about STANDIN_HUGE_BYTES bytes.',
    writesHugeFrame: true,
  },
  'no-stdin': {
    description: 'Write the ready frame, then never read standard input.',
    ignoresStdin: true,
  },
  'exit-now': {
    description: 'Exit with STANDIN_EXIT_CODE before writing anything.',
    exitsAtStart: true,
  },
});

// Lines of the garbage scenario, in turn. None is a frame that a strict
// reader takes: three are not JSON, two are not even UTF-8 (one of them the
// byte 0xFF alone), and the last is JSON whose text holds a lone surrogate
// escape, which JSON.parse accepts but no UTF-8 text can carry.
const GARBAGE_LINES = Object.freeze([
  'standin garbage: this line is not a frame',
  '{"type":"event","payload":',
  '<html><body>502 Bad Gateway</body></html>',
  Buffer.from('\xff\xfe standin garbage: not UTF-8', 'latin1'),
  Buffer.from([0xff]),
  '{"type":"event","protocolVersion":"1","id":"event_lone_surrogate","payload":{"name":"standin.lone_surrogate","data":{"text":"\\ud800"}}}',
]);

/**
 * The garbage scenario's first line: an event frame in every other respect,
 * `bytes` long (or the shortest such frame), meant to pass a reader's line
 * limit.
 * @param {number} bytes
 * @return {string}
 */
function oversizedLine(bytes) {
  const head =
    '{"type":"event","protocolVersion":"1","id":"event_oversized","payload":{"name":"standin.oversized_line","data":{"filler":"';
  const tail = '"}}}';
  return head + 'x'.repeat(Math.max(0, bytes - head.length - tail.length)) + tail;
}

// Depths of the deep-frames scenario's lines, around the application's JSON
// depth limit of 128, and far past it; then UNCLOSED_LINE_BYTES of "[" with
// no end, which a reader should refuse at its limit rather than at the end.
const DEEP_FRAME_DEPTHS = Object.freeze([100, 128, 129, 100_000]);
const UNCLOSED_LINE_BYTES = 8 * 1024 * 1024;

/**
 * An event frame whose nesting, the frame object counted, is `depth` deep
 * (at least 3): `payload.data` nests depth - 2 objects.
 * @param {number} depth
 * @return {string}
 */
function deepFrameLine(depth) {
  const inner = Math.max(1, depth - 2);
  return (
    `{"type":"event","protocolVersion":"1","id":"event_deep_${depth}","payload":{"name":"standin.deep_frame","depth":${depth},"data":` +
    '{"a":'.repeat(inner - 1) +
    '{}' +
    '}'.repeat(inner - 1) +
    '}}'
  );
}

function unclosedLine() {
  return '['.repeat(UNCLOSED_LINE_BYTES);
}

const LONG_REPLY = Array.from(
  { length: 25 },
  (_, i) => `(${i + 1}) This is a long stand-in reply, streamed slowly so that it can be stopped half-way.`,
).join(' ');

const STREAM_PIECE_CHARS = 40;
const STREAM_DEFAULT_PIECES = 1000;
const STREAM_MAX_PIECES = 1_000_000;

const PLAN_STEPS = Object.freeze(['Read the workspace', 'Make the change', 'Run the tests']);

/**
 * Chat turn scripts. The first entry whose keyword occurs in the message wins;
 * a session with planning switched on runs "/plan" whatever the message says.
 * Steps: {say} streams text; {think} streams what the agent thinks; {tool}
 * reports a tool call that starts and finishes; {ask} emits a request and
 * waits for its answer, then runs the branch its answer picks; {compact}
 * compacts the session; {stream} streams the pieces the message asks for.
 * Texts may hold {message}, {answer} and {plan}.
 */
const TURN_SCRIPTS = Object.freeze([
  {
    keyword: '/plan',
    steps: [
      { say: 'Let me draft a plan first. ' },
      {
        ask: 'plan',
        title: 'Stand-in plan',
        steps: PLAN_STEPS,
        then: {
          approved: [{ say: 'Plan approved. Working through: {plan}. All steps are done (pretend).' }],
          declined: [{ say: 'Plan declined; nothing was changed.' }],
        },
      },
    ],
  },
  {
    keyword: '/question',
    steps: [
      { say: 'I need one detail before I go on. ' },
      {
        ask: 'question',
        questions: [
          {
            id: 'q1',
            header: 'Language',
            question: 'Which language should the example use?',
            options: [
              { label: 'TypeScript', description: 'Typed JavaScript' },
              { label: 'C++', description: 'C++20' },
            ],
            multiSelect: false,
          },
        ],
        then: { answered: [{ say: 'Thanks. You answered: {answer}.' }] },
      },
    ],
  },
  {
    keyword: '/permission',
    steps: [
      { think: 'The user wants to see the workspace; listing its files needs the shell, so I ask first.' },
      { say: 'I would like to run a command in the workspace. ' },
      {
        ask: 'permission',
        toolName: 'shell',
        action: 'run_command',
        command: 'ls -la',
        description: 'List the files of the workspace',
        then: {
          allow: [
            {
              tool: 'shell',
              input: { command: 'ls -la' },
              output: 'total 12\n-rw-r--r-- 1 user user  120 README.md\n-rw-r--r-- 1 user user 2048 main.cpp\n-rw-r--r-- 1 user user  512 CMakeLists.txt',
            },
            { say: 'Ran `ls -la` (pretend): 3 files, nothing changed.' },
          ],
          deny: [{ say: 'Permission denied; I did not run the command.' }],
        },
      },
    ],
  },
  {
    keyword: '/edit',
    steps: [
      { say: 'Editing the workspace: ' },
      {
        edit: [
          { path: 'README.md', type: 'edit', content: '\nEdited by the stand-in.\n' },
          { path: 'notes/todo.md', type: 'create', content: '# To do\n- check the stand-in\'s edits\n' },
          { path: 'old.txt', type: 'delete' },
        ],
      },
      { say: 'README.md edited, notes/todo.md created, old.txt deleted.' },
    ],
  },
  { keyword: '/long', steps: [{ say: LONG_REPLY }] },
  // "/stream 20000": that many pieces of STREAM_PIECE_CHARS characters, for
  // measuring how fast a reply can be shown
  { keyword: '/stream', steps: [{ stream: true }] },
  // "/heavy piece|lines|code|tools": a turn the conversation view must bear
  // (see heavyTurn)
  { keyword: '/heavy', steps: [{ heavy: true }] },
  // "/history 2000": that many earlier turns put in the session before the
  // message, so long sessions can be opened
  { keyword: '/history', steps: [{ history: true }, { say: 'The session now holds {turns} earlier turns.' }] },
  {
    keyword: '/compact',
    steps: [
      { say: 'The context is getting long; compacting it first. ' },
      { compact: 'auto' },
      { say: 'Context compacted, carrying on. You said: "{message}".' },
    ],
  },
]);

const CHAT_TURN = Object.freeze([
  { say: 'This is the stand-in Gateway. You said: "{message}". No model ran; this reply is scripted.' },
]);

const CUA_TURN = Object.freeze([
  { say: 'Computer use is simulated here. I would look at the screen and act on: "{message}". Nothing was clicked.' },
]);

const KEYWORD_HELP =
  'Try a message with /plan, /question, /permission, /long (a slow reply to stop half-way), /compact or /stream 5000.';

const SEED_SESSIONS = Object.freeze([
  {
    sessionId: 'standin-welcome',
    mode: 'chat',
    title: 'Welcome to the stand-in Gateway',
    ageMs: 2 * 60 * 60 * 1000,
    messages: [
      { role: 'user', text: 'What can you do?' },
      { role: 'assistant', text: `I am the stand-in Gateway: I answer with scripted replies. ${KEYWORD_HELP}` },
    ],
  },
  {
    sessionId: 'standin-code-review',
    mode: 'code',
    scope: 'project',
    title: 'Review the build script',
    ageMs: 26 * 60 * 60 * 1000,
    messages: [
      { role: 'user', text: 'Show me a long build log.' },
      {
        role: 'assistant',
        // Longer than a display preview, so the full text needs its cursor.
        text: Array.from({ length: 120 }, (_, i) => `[${String(i + 1).padStart(3, '0')}/120] Compiling src/module_${i + 1}.cpp`).join('\n'),
      },
      { role: 'user', text: 'Which step was the slowest?' },
      { role: 'assistant', text: 'Step 42, module_42.cpp (pretend).' },
    ],
  },
]);

/**
 * The steps of a new turn.
 * @param {string} message
 * @param {{cua: boolean, planning: boolean}} context
 */
function turnScript(message, { cua, planning }) {
  const byKeyword = TURN_SCRIPTS.find((s) => message.includes(s.keyword));
  if (planning && (!byKeyword || byKeyword.keyword !== '/plan')) {
    return TURN_SCRIPTS.find((s) => s.keyword === '/plan').steps;
  }
  if (byKeyword) return byKeyword.steps;
  return cua ? CUA_TURN : CHAT_TURN;
}

/**
 * The pieces of a "/stream N" turn: N pieces of exactly STREAM_PIECE_CHARS
 * characters (N bounded; missing, it is the default), every tenth ending a
 * paragraph, the last saying it is the last.
 * @param {string} message
 * @return {string[]}
 */
function streamPieces(message) {
  const asked = /\/stream\s+(\d+)/.exec(message);
  const count = asked ? Math.min(Math.max(Number(asked[1]), 1), STREAM_MAX_PIECES) : STREAM_DEFAULT_PIECES;
  const width = String(count).length;
  return Array.from({ length: count }, (_, i) => {
    const head = `[${String(i + 1).padStart(width, '0')}/${count}] ${i + 1 === count ? 'end of stream.' : 'streamed piece'} `;
    const end = (i + 1) % 10 === 0 ? '\n\n' : ' ';
    return head.padEnd(STREAM_PIECE_CHARS - end.length, '.').slice(0, STREAM_PIECE_CHARS - end.length) + end;
  });
}

const HEAVY_PARAGRAPHS = 1000;
const HEAVY_LINES = 10_000;
const HEAVY_CODE = 'abcdefghij'.repeat(10_000);
const HEAVY_CODE_PIECE_CHARS = 1000;
const HEAVY_TOOL_CALLS = 10_000;

/** Paragraph `at` of the single piece of a megabyte: 998 characters. */
function heavyParagraph(at) {
  return `Paragraph ${at + 1} ${'of the single megabyte piece '.repeat(34)}`.slice(0, 998);
}

/**
 * What a "/heavy" turn sends: "piece" (the default) one piece of a megabyte
 * in 1,000 paragraphs; "lines" 10,000 pieces of one line each; "code" a code
 * block of 100,000 characters without a line break, in pieces of 1,000;
 * "tools" no text but 10,000 tool calls, each started and finished.
 * @param {string} message
 * @return {{pieces: string[], toolCalls: number}}
 */
function heavyTurn(message) {
  const kind = /\/heavy\s+(\w+)/.exec(message)?.[1];
  if (kind === 'lines') {
    return { pieces: Array.from({ length: HEAVY_LINES }, (_, at) => `Line ${at + 1} of the long message.\n`), toolCalls: 0 };
  }
  if (kind === 'code') {
    const pieces = Array.from({ length: HEAVY_CODE.length / HEAVY_CODE_PIECE_CHARS }, (_, at) =>
      HEAVY_CODE.slice(at * HEAVY_CODE_PIECE_CHARS, (at + 1) * HEAVY_CODE_PIECE_CHARS),
    );
    return { pieces: ['Here it is:\n\n```\n', ...pieces, '\n```\n'], toolCalls: 0 };
  }
  if (kind === 'tools') return { pieces: [], toolCalls: HEAVY_TOOL_CALLS };
  return { pieces: [Array.from({ length: HEAVY_PARAGRAPHS }, (_, at) => heavyParagraph(at)).join('\n\n')], toolCalls: 0 };
}

const HISTORY_DEFAULT_TURNS = 100;
const HISTORY_MAX_TURNS = 100_000;
// Replies of a made-up history take these shapes in turn, so a long session
// has every kind of block the message list draws.
const HISTORY_SHAPES = Object.freeze(['paragraphs', 'code', 'list', 'tool', 'thinking']);

/**
 * The messages of a "/history N" turn: N earlier turns (bounded; missing, the
 * default), each a question and a reply of about 2 KB whose shape cycles
 * through paragraphs, a code block, a list, a tool call and thinking.
 * @param {string} message
 * @return {Array<{role: string, text: string}>}
 */
function historyMessages(message) {
  const asked = /\/history\s+(\d+)/.exec(message);
  const count = asked ? Math.min(Math.max(Number(asked[1]), 1), HISTORY_MAX_TURNS) : HISTORY_DEFAULT_TURNS;
  const messages = [];
  for (let turn = 1; turn <= count; turn++) {
    const shape = HISTORY_SHAPES[(turn - 1) % HISTORY_SHAPES.length];
    messages.push({ role: 'user', text: `Turn ${turn} of ${count}: tell me about ${shape}, please. Keep it short but complete.` });
    messages.push({ role: 'assistant', text: historyReply(turn, count, shape) });
  }
  return messages;
}

function historyReply(turn, count, shape) {
  const sentence = (i) => `Sentence ${i} of reply ${turn} keeps the message list busy with ordinary prose that wraps over a line or two on a window of usual width.`;
  const paragraph = (from) => Array.from({ length: 4 }, (_, i) => sentence(from + i)).join(' ');
  const head = `Reply ${turn} of ${count} (${shape}).`;
  switch (shape) {
    case 'code':
      return [head, paragraph(1), '```cpp', ...Array.from({ length: 24 }, (_, i) => `int step_${turn}_${i}(int value) { return value * ${i + 1} + ${turn}; }`), '```', paragraph(5)].join('\n');
    case 'list':
      return [head, paragraph(1), '', ...Array.from({ length: 12 }, (_, i) => `- item ${i + 1}: **point** number ${i + 1} with \`inline code\` and a few more words`), '', paragraph(5)].join('\n');
    case 'tool':
      return [head, '', `Ran \`shell\` with \`ls -la src/module_${turn}\` (pretend):`, '```', ...Array.from({ length: 16 }, (_, i) => `-rw-r--r-- 1 user user ${1000 + i * 37} file_${turn}_${i}.cpp`), '```', '', paragraph(1), '', paragraph(5)].join('\n');
    case 'thinking':
      return [head, '', `### Thinking it through`, '', paragraph(1), '', paragraph(5), '', paragraph(9)].join('\n');
    default:
      return [head, '', paragraph(1), '', paragraph(5), '', paragraph(9), '', paragraph(13)].join('\n');
  }
}

// "attachment.parse" by a marker in the attachment's file name (its "name",
// else the last component of its local path): the steps to play, as a
// scripted reply would have them. No marker: a ready record.
const PARSE_MARKER = /\[parse-(processing|failed|error-bare|error|empty|silent|slow-(\d{1,7}))\]/;

function attachmentParseSteps(params) {
  const attachment = params?.attachment ?? {};
  const localPath = typeof attachment.localFile?.path === 'string' ? attachment.localFile.path : '';
  const name = typeof attachment.name === 'string' && attachment.name !== '' ? attachment.name : localPath.split('/').pop();
  const marker = PARSE_MARKER.exec(name ?? '');
  const ready = {
    status: 'ready',
    parseStatus: 'ready',
    name,
    text: `Parsed text of ${name}`,
    pages: 1,
    workDir: params?.context?.workDir ?? null,
  };
  switch (marker?.[1] ?? 'ready') {
    case 'ready':
      return [{ result: { ok: true, data: ready } }];
    case 'processing':
      return [{ result: { ok: true, data: { status: 'processing' } } }];
    case 'failed':
      return [{ result: { ok: false, error: { code: 'attachment.parse_failed', message: `cannot parse ${name}` } } }];
    case 'error':
      return [{ error: { code: 'attachment.unsupported', message: `unsupported document ${name}` } }];
    case 'error-bare':
      return [{ error: { code: 'attachment.unsupported' } }];
    case 'empty':
      return [{ result: { ok: true } }];
    case 'silent':
      return [];
    default:
      return [{ delayMs: Number(marker[2]) }, { result: { ok: true, data: ready } }];
  }
}

module.exports = {
  SCENARIOS,
  GARBAGE_LINES,
  oversizedLine,
  DEEP_FRAME_DEPTHS,
  UNCLOSED_LINE_BYTES,
  deepFrameLine,
  unclosedLine,
  TURN_SCRIPTS,
  SEED_SESSIONS,
  PLAN_STEPS,
  STREAM_PIECE_CHARS,
  turnScript,
  streamPieces,
  heavyTurn,
  historyMessages,
  attachmentParseSteps,
};
