// Message text with the little markdown agents write: code fences, headings,
// lists, inline code and bold. Built from React elements, never from HTML, so
// nothing in a message can run or restyle the page.
import { Fragment, memo, type ReactNode } from 'react';

function inline(text: string): ReactNode[] {
  const parts: ReactNode[] = [];
  const pattern = /(`[^`\n]+`|\*\*[^*\n]+\*\*)/g;
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    const at = match.index ?? 0;
    if (at > last) parts.push(text.slice(last, at));
    const token = match[0];
    parts.push(token.startsWith('`') ? <code key={at}>{token.slice(1, -1)}</code> : <strong key={at}>{token.slice(2, -2)}</strong>);
    last = at + token.length;
  }
  if (last < text.length) parts.push(text.slice(last));
  return parts;
}

type Block =
  | { kind: 'code'; text: string }
  | { kind: 'heading'; text: string }
  | { kind: 'list'; ordered: boolean; entries: string[] }
  | { kind: 'paragraph'; text: string };

const BULLET = /^\s*[-*]\s+(.*)$/;
const NUMBERED = /^\s*\d+[.)]\s+(.*)$/;

function blocks(source: string): Block[] {
  const result: Block[] = [];
  const lines = source.split('\n');
  let paragraph: string[] = [];
  const flush = () => {
    if (paragraph.length > 0) result.push({ kind: 'paragraph', text: paragraph.join('\n') });
    paragraph = [];
  };
  for (let index = 0; index < lines.length; index += 1) {
    const line = lines[index];
    if (line.trimStart().startsWith('```')) {
      flush();
      const code: string[] = [];
      for (index += 1; index < lines.length && !lines[index].trimStart().startsWith('```'); index += 1) code.push(lines[index]);
      result.push({ kind: 'code', text: code.join('\n') });
      continue;
    }
    const heading = /^#{1,6}\s+(.*)$/.exec(line);
    const bullet = BULLET.exec(line) ?? NUMBERED.exec(line);
    if (heading) {
      flush();
      result.push({ kind: 'heading', text: heading[1] });
    } else if (bullet) {
      flush();
      const ordered = NUMBERED.test(line);
      const previous = result[result.length - 1];
      if (previous && previous.kind === 'list' && previous.ordered === ordered) previous.entries.push(bullet[1]);
      else result.push({ kind: 'list', ordered, entries: [bullet[1]] });
    } else if (line.trim() === '') {
      flush();
    } else {
      paragraph.push(line);
    }
  }
  flush();
  return result;
}

function sameBlock(a: Block, b: Block): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === 'list' && b.kind === 'list') {
    return a.ordered === b.ordered && a.entries.length === b.entries.length && a.entries.every((entry, at) => entry === b.entries[at]);
  }
  return (a as { text: string }).text === (b as { text: string }).text;
}

// A paragraph's lines go in groups that are left as they are while it grows,
// so a streamed paragraph of thousands of lines costs one group's work a
// frame. A group adds no element: the lines stand in the paragraph as one
// run, a line break between each two.
const LINES_PER_GROUP = 64;

// The text cut after every LINES_PER_GROUP-th line, the line breaks there
// dropped: each group's lines without splitting the whole text into lines.
function lineGroups(text: string): string[] {
  const groups: string[] = [];
  let start = 0;
  let lines = 0;
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) {
    lines += 1;
    if (lines % LINES_PER_GROUP === 0) {
      groups.push(text.slice(start, at));
      start = at + 1;
    }
  }
  groups.push(text.slice(start));
  return groups;
}

const LineGroup = memo(function LineGroup({ text, first }: { text: string; first: boolean }) {
  return text.split('\n').map((line, at) => (
    <Fragment key={at}>
      {(at > 0 || !first) && <br />}
      {inline(line)}
    </Fragment>
  ));
});

// A streaming reply is parsed again at every frame; the blocks it already
// showed are left as they are.
const BlockView = memo(
  function BlockView({ block }: { block: Block }) {
    switch (block.kind) {
      case 'code':
        return (
          <pre>
            <code>{block.text}</code>
          </pre>
        );
      case 'heading':
        return <h4>{inline(block.text)}</h4>;
      case 'list': {
        const List = block.ordered ? 'ol' : 'ul';
        return (
          <List>
            {block.entries.map((entry, at) => (
              <li key={at}>{inline(entry)}</li>
            ))}
          </List>
        );
      }
      case 'paragraph':
        return (
          <p>
            {lineGroups(block.text).map((text, at) => (
              <LineGroup key={at} text={text} first={at === 0} />
            ))}
          </p>
        );
    }
  },
  (before, after) => sameBlock(before.block, after.block),
);

// A settled chunk of a streaming reply is marked by a class rather than found
// by its place: a place-based rule would have the engine restyle every chunk
// of the reply whenever one is added.
export const MessageText = memo(function MessageText({ text, settled = false }: { text: string; settled?: boolean }) {
  return (
    <div className={settled ? 'message-text settled' : 'message-text'}>
      {blocks(text).map((block, index) => (
        <BlockView key={index} block={block} />
      ))}
    </div>
  );
});
