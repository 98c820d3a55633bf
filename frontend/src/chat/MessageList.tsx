// The conversation's messages as they stream in, with thinking and tool calls
// when the display settings ask for them.
import { useLayoutEffect, useRef } from 'react';
import { formatNumber } from '../i18n';
import { MessageText } from './MessageText';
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
      {replyParts(item).map((part, at) => (
        <MessageText key={at} text={part} />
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

function Item({ item, tail, props }: { item: ChatItem; tail: boolean; props: MessageListProps }) {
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
}

export function MessageList(props: MessageListProps) {
  const { thread, t } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);

  // Follow the stream while the user is at the bottom; leave them be when
  // they scrolled up to read.
  useLayoutEffect(() => {
    const element = scroller.current;
    if (element && pinned.current) element.scrollTop = element.scrollHeight;
  }, [thread.items]);

  const turn = thread.turn;
  // a reply still coming in at the end of the list shows the turn is alive;
  // otherwise a line says what the turn is doing
  const tail = thread.items[thread.items.length - 1];
  const replying = tail?.kind === 'assistant' && tail.status === 'streaming';
  return (
    <div
      className="message-list"
      ref={scroller}
      onScroll={(event) => {
        const element = event.currentTarget;
        pinned.current = element.scrollHeight - element.scrollTop - element.clientHeight < 48;
      }}
    >
      <div className="message-column">
        {thread.olderCursor && (
          <button type="button" className="link older" onClick={props.onLoadOlder}>
            {t('thread.older')}
          </button>
        )}
        {!thread.loaded && !props.loadError && thread.items.length === 0 && <p className="notice">{t('thread.loading')}</p>}
        {props.loadError && (
          <p className="notice error" role="alert">
            {t('thread.loadFailed', { message: props.loadError })}{' '}
            <button type="button" className="link" onClick={props.onReload}>
              {t('sidebar.retry')}
            </button>
          </p>
        )}
        {thread.items.map((item) => (
          <Item key={item.key} item={item} tail={item === tail} props={props} />
        ))}
        {turn && !replying && turn.phase !== 'sending' && (
          <p className="turn-state" aria-live="polite">
            <span className="pulse" aria-hidden="true" />
            {turn.phase === 'waiting' ? t('thread.waiting') : t('thread.working')}
          </p>
        )}
      </div>
    </div>
  );
}
