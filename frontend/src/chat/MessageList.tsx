// The conversation's messages as they stream in, with thinking and tool calls
// when the display settings ask for them.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { formatNumber } from '../i18n';
import { MessageText } from './MessageText';
import { firstBelow, heightsOf, offsetsOf, pruneHeights, windowRange } from './messageWindow';
import { PermissionCard, PlanCard, QuestionCard } from './RequestCards';
import { replyParts, replyText } from './streamReducer';
import type { Language, Translate } from './texts';
import type { AssistantItem, ChatItem, NoticeItem, SessionThread, ThinkingItem, ToolCallItem, UserItem } from './types';

export interface MessageListProps {
  thread: SessionThread;
  t: Translate;
  language: Language;
  showThinking: boolean;
  showToolCalls: boolean;
  loadError: string | null;
  onReload: () => void;
  onLoadOlder: () => void;
  onShowAll: (key: string, cursor: string) => void;
  onRetry: (key: string, text: string, turnId: string | null) => void;
  onPlan: (requestId: string, approved: boolean, userPlan?: string[]) => void;
  onQuestion: (requestId: string, turnId: string | null, answerText: string, answers: unknown, questions: unknown) => void;
  onPermission: (requestId: string, decision: string) => void;
}

function UserMessage({ item, t, onRetry }: { item: UserItem; t: Translate; onRetry: MessageListProps['onRetry'] }) {
  return (
    <article className={`message user${item.error ? ' failed' : ''}`} data-key={item.key}>
      {item.steer && <span className="message-tag">{t('thread.steer')}</span>}
      <div className="bubble">
        <MessageText text={item.text} />
        {item.attachments.length > 0 && (
          <ul className="message-attachments">
            {item.attachments.map((name, index) => (
              <li key={index}>{name}</li>
            ))}
          </ul>
        )}
      </div>
      {item.pending && <span className="message-state">{t('thread.sending')}</span>}
      {item.error && (
        <div className="message-error" role="alert">
          <span>{t('thread.sendFailed', { message: item.error })}</span>
          <button type="button" className="link" onClick={() => onRetry(item.key, item.text, item.turnId)}>
            {t('thread.retry')}
          </button>
        </div>
      )}
    </article>
  );
}

function Reply({ item, t, tail, onShowAll }: { item: AssistantItem; t: Translate; tail: boolean; onShowAll: MessageListProps['onShowAll'] }) {
  return (
    <article className={`message assistant status-${item.status}${tail ? ' tail' : ''}`} data-key={item.key} aria-busy={item.status === 'streaming'}>
      {replyParts(item).map((part, at, parts) => (
        <MessageText key={at} text={part} settled={at < parts.length - 1} />
      ))}
      {item.contentCursor && (
        <button type="button" className="link" onClick={() => onShowAll(item.key, item.contentCursor!)}>
          {t('thread.showAll')}
        </button>
      )}
      {item.status === 'aborted' && <span className="message-state">{t('thread.aborted')}</span>}
      {item.status === 'forced' && <span className="message-state">{t('thread.forced')}</span>}
    </article>
  );
}

function Thinking({ item, t }: { item: ThinkingItem; t: Translate }) {
  return (
    <details className="thinking" open={!item.done}>
      <summary>{item.done ? t('thread.thought') : t('thread.thinking')}</summary>
      <p>{replyText(item)}</p>
    </details>
  );
}

function ToolCall({ item, t }: { item: ToolCallItem; t: Translate }) {
  return (
    <details className={`tool-call status-${item.status}`}>
      <summary>
        {t('thread.tool', { name: item.toolName })}
        {item.status === 'running' && <span className="message-state"> · {t('thread.toolRunning')}</span>}
        {item.status === 'failed' && <span className="message-state"> · {t('thread.toolFailed')}</span>}
      </summary>
      {item.input && <pre>{item.input}</pre>}
      {item.output && <pre>{item.output}</pre>}
    </details>
  );
}

function Notice({ item, t, language }: { item: NoticeItem; t: Translate; language: Language }) {
  const number = { format: (value: number) => formatNumber(language, value) };
  switch (item.notice) {
    case 'compacting':
      return <p className="notice">{t('thread.compacting')}</p>;
    case 'compacted':
      return (
        <p className="notice">
          {t('thread.compacted', { messages: number.format(item.messagesSummarized ?? 0), tokens: number.format(item.tokensFreed ?? 0) })}
        </p>
      );
    case 'summary':
      return (
        <details className="notice summary">
          <summary>{t('thread.summary')}</summary>
          <MessageText text={item.text} />
        </details>
      );
    case 'error':
      return (
        <p className="notice error" role="alert">
          {item.text}
        </p>
      );
  }
}

// What an item is drawn with besides itself; its handlers call whatever the
// list was last given, so a new handler does not draw every message again.
type ItemProps = Omit<MessageListProps, 'thread' | 'loadError' | 'onReload' | 'onLoadOlder'>;

// A new frame draws again only the items it changed: the others are the same
// objects with the same settings.
const Item = memo(
  function Item({ item, tail, props }: { item: ChatItem; tail: boolean; props: ItemProps }) {
    const { t } = props;
    switch (item.kind) {
      case 'user':
        return <UserMessage item={item} t={t} onRetry={props.onRetry} />;
      case 'assistant':
        return <Reply item={item} t={t} tail={tail} onShowAll={props.onShowAll} />;
      case 'thinking':
        return props.showThinking ? <Thinking item={item} t={t} /> : null;
      case 'tool':
        return props.showToolCalls ? <ToolCall item={item} t={t} /> : null;
      case 'plan':
        return <PlanCard item={item} t={t} onAnswer={(approved, userPlan) => props.onPlan(item.requestId, approved, userPlan)} />;
      case 'question':
        return (
          <QuestionCard
            item={item}
            t={t}
            onAnswer={(answerText, answers) => props.onQuestion(item.requestId, item.turnId, answerText, answers, item.questions)}
          />
        );
      case 'permission':
        return <PermissionCard item={item} t={t} onAnswer={(decision) => props.onPermission(item.requestId, decision)} />;
      case 'notice':
        return <Notice item={item} t={t} language={props.language} />;
    }
  },
  (before, after) =>
    before.item === after.item &&
    before.tail === after.tail &&
    before.props.t === after.props.t &&
    before.props.language === after.props.language &&
    before.props.showThinking === after.props.showThinking &&
    before.props.showToolCalls === after.props.showToolCalls,
);

// A view this close to the end of the list follows it.
const AT_END_MARGIN = 48;

// Before the view is measured (or where nothing is laid out) the window is
// drawn for a view this tall.
const WINDOW_FALLBACK_HEIGHT = 800;
function shownItems(items: readonly ChatItem[], showThinking: boolean, showToolCalls: boolean): ChatItem[] {
  return items.filter((item) => (item.kind !== 'thinking' || showThinking) && (item.kind !== 'tool' || showToolCalls));
}

// Where the user reads: the first message whose bottom is below the top of
// the view, and how far its top is from there.
interface Anchor {
  key: string;
  top: number;
}

// What the last render put in the column, for finding a message's element.
interface Drawn {
  keys: readonly string[];
  // the tops the spaces for the messages not drawn were drawn by
  offsets: readonly number[];
  // elements in the column before the first drawn message, and where among
  // them the messages' own begin (before the space of those above)
  lead: number;
  itemsFrom: number;
  start: number;
  end: number;
}

// A long session is drawn as a window over its messages (see messageWindow):
// heights are measured as messages show, the view stays on the message being
// read while a reply grows or older messages come in above, and it follows
// the end while the user is there. Sizes come from a ResizeObserver, which
// the engine calls after its own layout of the frame: a streamed frame is
// drawn once and nothing here makes the engine lay the page out again.
export function MessageList(props: MessageListProps) {
  const { thread, t, showThinking, showToolCalls } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const column = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const anchor = useRef<Anchor | null>(null);
  const measured = useRef(new Map<string, number>());
  // counts the changes of `measured`, which the window is placed by
  const measuredVersion = useRef(0);
  const itemsTop = useRef(0);
  const askedOlder = useRef<string | null>(null);
  const olderDue = useRef(false);
  const drawn = useRef<Drawn>({ keys: [], offsets: [0], lead: 0, itemsFrom: 0, start: 0, end: 0 });
  // the column's gap, which a space stands beside like any message
  const gap = useRef(0);
  const sizer = useRef<ResizeObserver | null>(null);
  // the drawn messages' elements the sizer watches, by their keys
  const watched = useRef(new Map<Element, string>());
  // the next commit places the view itself: nothing may change size then
  const placeDue = useRef(true);
  // where the view was last put or seen at the end of the list
  const ownScroll = useRef<number | null>(null);
  const [view, setView] = useState({ top: 0, height: 0 });
  const [measures, setMeasures] = useState(0);
  const [held, setHeld] = useState<string | null>(null);
  const [away, setAway] = useState(false);

  const latest = useRef(props);
  latest.current = props;
  const handlers = useMemo(
    () => ({
      onShowAll: (key: string, cursor: string) => latest.current.onShowAll(key, cursor),
      onRetry: (key: string, text: string, turnId: string | null) => latest.current.onRetry(key, text, turnId),
      onPlan: (requestId: string, approved: boolean, userPlan?: string[]) => latest.current.onPlan(requestId, approved, userPlan),
      onQuestion: (requestId: string, turnId: string | null, answerText: string, answers: unknown, questions: unknown) =>
        latest.current.onQuestion(requestId, turnId, answerText, answers, questions),
      onPermission: (requestId: string, decision: string) => latest.current.onPermission(requestId, decision),
    }),
    [],
  );
  const itemProps: ItemProps = useMemo(
    () => ({ ...handlers, t, language: props.language, showThinking, showToolCalls }),
    [handlers, t, props.language, showThinking, showToolCalls],
  );
  const shown = useMemo(() => shownItems(thread.items, showThinking, showToolCalls), [thread.items, showThinking, showToolCalls]);
  const keys = useMemo(() => shown.map((item) => item.key), [shown]);
  // `measures` and the version count the measurements taken since
  const version = measuredVersion.current;
  const offsets = useMemo(() => offsetsOf(heightsOf(keys, measured.current)), [keys, measures, version]);
  const height = view.height || WINDOW_FALLBACK_HEIGHT;
  const heldAt = held === null ? -1 : keys.indexOf(held);
  // What a window is placed by besides the heights, as this render saw it.
  const placing = { keys, height, heldAt, viewTop: view.top };
  const placedBy = useRef(placing);
  placedBy.current = placing;
  const range = windowAt(offsets, placing);

  // Away from the end the window is placed by the message being read, so
  // messages that came in above it do not push it out of the page.
  function windowAt(at: readonly number[], by: typeof placing) {
    const total = at[at.length - 1];
    const anchorAt = anchor.current ? by.keys.indexOf(anchor.current.key) : -1;
    return windowRange(at, {
      top: pinned.current ? Math.max(0, total - by.height) : anchorAt >= 0 ? at[anchorAt] - anchor.current!.top : by.viewTop - itemsTop.current,
      height: by.height,
      margin: by.height,
      held: by.heldAt >= 0 ? by.heldAt : undefined,
    });
  }

  const turn = thread.turn;
  // a reply still coming in at the end of the list shows the turn is alive;
  // otherwise a line says what the turn is doing
  const tail = thread.items[thread.items.length - 1];
  const replying = tail?.kind === 'assistant' && tail.status === 'streaming';
  const loading = !thread.loaded && !props.loadError && thread.items.length === 0;
  const lead = (thread.olderCursor ? 1 : 0) + (loading ? 1 : 0) + (props.loadError ? 1 : 0) + (range.before > 0 ? 1 : 0);
  // what this render draws; the page's elements show it once committed
  const drawing: Drawn = { keys, offsets, lead, itemsFrom: lead - (range.before > 0 ? 1 : 0), start: range.start, end: range.end };

  const elementOf = (at: number): HTMLElement | null => {
    const { lead: first, start, end } = drawn.current;
    if (at < start || at >= end) return null;
    return (column.current?.children[first + at - start] as HTMLElement | undefined) ?? null;
  };

  const topOf = (element: Element) => {
    const box = scroller.current!;
    return element.getBoundingClientRect().top - box.getBoundingClientRect().top;
  };

  // Where the view shows only the space of messages not drawn (a jump far
  // from the window, until the window is drawn there), the message read is
  // found by the heights that space was drawn by. A drawn message out of view
  // would place the window away from the view, and an older page coming in
  // before the window is drawn there would carry the view to its top.
  const keepAnchor = () => {
    const box = scroller.current;
    if (!box) return;
    const { keys: listed, offsets: tops, start, end } = drawn.current;
    anchor.current = null;
    // where the top of the first message would be, from the drawn ones
    let origin: number | null = null;
    for (let at = start; at < end; at += 1) {
      const element = elementOf(at);
      if (!element) continue;
      const top = topOf(element);
      const bottom = top + element.getBoundingClientRect().height;
      if (bottom <= 0) {
        origin = bottom + gap.current - tops[at + 1];
        continue;
      }
      if (top < box.clientHeight || origin !== null) {
        anchor.current = { key: listed[at], top };
        return;
      }
      origin = top - tops[at];
      break;
    }
    if (origin === null) return;
    const at = Math.min(listed.length - 1, firstBelow(tops, -origin));
    anchor.current = { key: listed[at], top: origin + tops[at] };
  };

  const remember = (key: string, size: number): boolean => {
    if (Math.abs((measured.current.get(key) ?? -1) - size) < 0.5) return false;
    measured.current.set(key, size);
    measuredVersion.current += 1;
    return true;
  };

  // At the end while the user is there, else on the message being read.
  const place = (box: HTMLDivElement, list: HTMLDivElement) => {
    const top = list.children[drawn.current.itemsFrom] as HTMLElement | undefined;
    if (top) itemsTop.current = topOf(top) + box.scrollTop;
    if (pinned.current) {
      if (box.scrollTop + box.clientHeight < box.scrollHeight - 1) {
        box.scrollTop = box.scrollHeight;
        ownScroll.current = box.scrollTop;
      }
      return;
    }
    if (anchor.current) {
      const at = drawn.current.keys.indexOf(anchor.current.key);
      const element = at >= 0 ? elementOf(at) : null;
      if (element) {
        const moved = topOf(element) - anchor.current.top;
        if (Math.abs(moved) >= 1) box.scrollTop += moved;
      }
    }
    keepAnchor();
  };

  // At the top of what is loaded the older messages come by themselves.
  const loadOlderAtTop = () => {
    const box = scroller.current;
    const cursor = latest.current.thread.olderCursor;
    olderDue.current = false;
    if (!box || !cursor || askedOlder.current === cursor || box.clientHeight === 0 || box.scrollTop >= box.clientHeight) return;
    // the window may still be drawn where the view was; once it is drawn
    // here, the first message is known to be in view
    if (drawn.current.start !== 0) {
      olderDue.current = true;
      setMeasures((count) => count + 1);
      return;
    }
    askedOlder.current = cursor;
    latest.current.onLoadOlder();
  };

  // Sizes as the engine laid them out for this frame: the heights are kept,
  // the view placed, and the window drawn again only where it moved.
  const sized = (entries: readonly ResizeObserverEntry[]) => {
    const box = scroller.current;
    const list = column.current;
    if (!box || !list) return;
    let changed = false;
    for (const entry of entries) {
      const key = watched.current.get(entry.target);
      if (key === undefined) continue;
      const size = entry.borderBoxSize?.[0]?.blockSize ?? entry.target.getBoundingClientRect().height;
      changed = remember(key, size + gap.current) || changed;
    }
    place(box, list);
    if (box.clientHeight !== view.height) setView((known) => (known.height === box.clientHeight ? known : { ...known, height: box.clientHeight }));
    if (changed) {
      const by = placedBy.current;
      const now = windowAt(offsetsOf(heightsOf(by.keys, measured.current)), by);
      if (now.start !== drawn.current.start || now.end !== drawn.current.end) setMeasures((count) => count + 1);
    }
    loadOlderAtTop();
  };
  const sizedRef = useRef(sized);
  sizedRef.current = sized;

  // the gap is read once: reading styles at every frame costs a style pass
  useLayoutEffect(() => {
    if (column.current) gap.current = parseFloat(getComputedStyle(column.current).rowGap) || 0;
    if (typeof ResizeObserver === 'undefined' || !scroller.current || !column.current) return;
    const observer = new ResizeObserver((entries) => sizedRef.current(entries));
    observer.observe(scroller.current);
    observer.observe(column.current);
    sizer.current = observer;
    return () => {
      observer.disconnect();
      sizer.current = null;
      watched.current.clear();
    };
  }, []);

  // The measurements of the drawn messages, taken here only where the engine
  // has no ResizeObserver or the view must be placed at once.
  const measureDrawn = (): boolean => {
    const { keys: listed, start, end } = drawn.current;
    let changed = false;
    for (let at = start; at < end; at += 1) {
      const element = elementOf(at);
      if (element) changed = remember(listed[at], element.getBoundingClientRect().height + gap.current) || changed;
    }
    return changed;
  };

  useLayoutEffect(() => {
    drawn.current = drawing;
    const box = scroller.current;
    const list = column.current;
    if (!box || !list) return;
    const observer = sizer.current;
    if (observer) {
      // the sizer watches what is drawn and lets go of what is not
      const known = watched.current;
      const now = new Set<Element>();
      for (let at = range.start; at < range.end; at += 1) {
        const element = elementOf(at);
        if (!element) continue;
        now.add(element);
        if (!known.has(element)) observer.observe(element);
        known.set(element, keys[at]);
      }
      for (const element of known.keys()) {
        if (!now.has(element)) {
          observer.unobserve(element);
          known.delete(element);
        }
      }
    }
    if (!observer || placeDue.current) {
      placeDue.current = false;
      const changed = measureDrawn();
      place(box, list);
      if (changed) setMeasures((count) => count + 1);
      if (box.clientHeight !== view.height) setView((known) => ({ ...known, height: box.clientHeight }));
      loadOlderAtTop();
    } else if (olderDue.current) {
      loadOlderAtTop();
    }
  });

  useEffect(() => pruneHeights(measured.current, keys), [keys]);

  // The message where a selection starts stays in the page while the view
  // scrolls away from it, so the selection, and copying it, keep working.
  useEffect(() => {
    const onSelection = () => {
      const selection = document.getSelection();
      const list = column.current;
      if (!selection || selection.isCollapsed || !list || !selection.anchorNode || !list.contains(selection.anchorNode)) {
        setHeld(null);
        return;
      }
      let node: Node | null = selection.anchorNode;
      while (node && node.parentNode !== list) node = node.parentNode;
      const { keys: listed, lead: first, start } = drawn.current;
      const at = node ? Array.prototype.indexOf.call(list.children, node) - first + start : -1;
      setHeld((known) => (at >= start && at < listed.length ? listed[at] : known));
    };
    document.addEventListener('selectionchange', onSelection);
    return () => document.removeEventListener('selectionchange', onSelection);
  }, []);

  const frame = useRef(0);
  const onScroll = () => {
    const box = scroller.current;
    if (!box) return;
    // At the end, what came in since the list was last there is not the user
    // leaving it, nor is the engine pulling the view back when the list grows
    // taller: only a move up from that place by more than the end's margin is.
    // The next sizes take the view to the end again.
    if (pinned.current && ownScroll.current !== null && box.scrollTop > ownScroll.current - AT_END_MARGIN) return;
    pinned.current = box.scrollHeight - box.scrollTop - box.clientHeight < AT_END_MARGIN;
    ownScroll.current = pinned.current ? box.scrollTop : null;
    setAway(!pinned.current);
    if (!pinned.current) keepAnchor();
    loadOlderAtTop();
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const now = scroller.current;
      if (now) setView((known) => (known.top === now.scrollTop && known.height === now.clientHeight ? known : { top: now.scrollTop, height: now.clientHeight }));
    });
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const jumpToEnd = () => {
    pinned.current = true;
    placeDue.current = true;
    setAway(false);
    setMeasures((count) => count + 1);
  };

  const gapSpace = (space: number) => Math.max(0, space - gap.current);
  return (
    <div className="message-list" ref={scroller} onScroll={onScroll}>
      <div className="message-column" ref={column}>
        {thread.olderCursor && (
          <button type="button" className="link older" onClick={props.onLoadOlder}>
            {t('thread.older')}
          </button>
        )}
        {loading && <p className="notice">{t('thread.loading')}</p>}
        {props.loadError && (
          <p className="notice error" role="alert">
            {t('thread.loadFailed', { message: props.loadError })}{' '}
            <button type="button" className="link" onClick={props.onReload}>
              {t('sidebar.retry')}
            </button>
          </p>
        )}
        {range.before > 0 && <div className="message-space" aria-hidden="true" style={{ height: gapSpace(range.before) }} />}
        {shown.slice(range.start, range.end).map((item) => (
          <Item key={item.key} item={item} tail={item === tail} props={itemProps} />
        ))}
        {range.after > 0 && <div className="message-space" aria-hidden="true" style={{ height: gapSpace(range.after) }} />}
        {turn && !replying && turn.phase !== 'sending' && (
          <p className="turn-state" aria-live="polite">
            <span className="pulse" aria-hidden="true" />
            {turn.phase === 'waiting' ? t('thread.waiting') : t('thread.working')}
          </p>
        )}
      </div>
      {away && (
        <button type="button" className="jump-latest" onClick={jumpToEnd}>
          {t('thread.latest')}
        </button>
      )}
    </div>
  );
}
