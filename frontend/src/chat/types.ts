// Records of the conversation view: what the Gateway tells us about sessions
// and turns, and the items the message list shows.

export type Mode = 'chat' | 'cowork' | 'code' | 'cua';

export type SessionStatus = 'idle' | 'running' | 'waiting';

// One conversation as "list_sessions" and "session.updated" report it.
export interface SessionSummary {
  sessionId: string;
  title: string;
  mode: string;
  status: SessionStatus;
  workDir: string | null;
  preview: string;
  messageCount: number;
  planning: boolean;
  updatedAtMs: number;
}

// The phase of the running turn as "session.status" reports it.
export type TurnPhase = 'sending' | 'accepted' | 'running' | 'waiting';

export interface Turn {
  turnId: string;
  phase: TurnPhase;
}

export interface UserItem {
  kind: 'user';
  key: string;
  text: string;
  turnId: string | null;
  attachments: string[];
  steer?: boolean;
  // a steer the Gateway has reported back
  echoed?: boolean;
  // set while "send_message" has not answered, and when it failed
  pending?: boolean;
  error?: string;
}

export type ReplyStatus = 'streaming' | 'completed' | 'aborted' | 'forced' | 'interrupted';

export interface AssistantItem {
  kind: 'assistant';
  key: string;
  messageId: string;
  turnId: string | null;
  // pieces by their index, so a repeated or late piece lands in its place;
  // a message split by a request goes on in a further item from `first`
  first: number;
  // the leading text of a long stream that is final: whole paragraphs,
  // outside code, in chunks that are drawn once
  settled: string[];
  pieces: string[];
  // the full text once the Gateway sent it; it wins over the pieces
  text: string | null;
  status: ReplyStatus;
  // what the page appended itself (lost connection)
  suffix?: string;
  // a message of the stored history that was cut for display
  contentCursor?: string;
  totalBytes?: number;
}

export interface ThinkingItem {
  kind: 'thinking';
  key: string;
  messageId: string;
  turnId: string | null;
  pieces: string[];
  done: boolean;
}

export interface ToolCallItem {
  kind: 'tool';
  key: string;
  toolCallId: string;
  turnId: string | null;
  toolName: string;
  input: string;
  output: string;
  status: 'running' | 'completed' | 'failed';
}

// Where a plan, question or permission request stands on the page.
export type RequestState = 'open' | 'answering' | 'resolved' | 'expired';

export interface PlanItem {
  kind: 'plan';
  key: string;
  requestId: string;
  turnId: string | null;
  title: string;
  steps: string[];
  markdown: string;
  state: RequestState;
  approved?: boolean;
  error?: string;
}

export interface QuestionOption {
  label: string;
  description: string;
}

export interface Question {
  id: string;
  header: string;
  question: string;
  options: QuestionOption[];
  multiSelect: boolean;
}

export interface QuestionItem {
  kind: 'question';
  key: string;
  requestId: string;
  turnId: string | null;
  questions: Question[];
  state: RequestState;
  answerText?: string;
  error?: string;
}

export interface PermissionItem {
  kind: 'permission';
  key: string;
  requestId: string;
  turnId: string | null;
  toolName: string;
  action: string;
  command: string;
  description: string;
  decisions: string[];
  state: RequestState;
  decision?: string;
  scope?: string;
  error?: string;
}

export type NoticeKind = 'compacting' | 'compacted' | 'error' | 'summary';

export interface NoticeItem {
  kind: 'notice';
  key: string;
  notice: NoticeKind;
  text: string;
  // figures of a finished compaction
  tokensFreed?: number;
  messagesSummarized?: number;
}

export type ChatItem =
  | UserItem
  | AssistantItem
  | ThinkingItem
  | ToolCallItem
  | PlanItem
  | QuestionItem
  | PermissionItem
  | NoticeItem;

export interface SessionThread {
  items: ChatItem[];
  turn: Turn | null;
  // the history page before the oldest item shown, when there is one
  olderCursor: string | null;
  loaded: boolean;
}

// A "gateway:frame" payload and the Gateway frame inside it.
export interface GatewayFrameEvent {
  pid?: number;
  frame: GatewayFrame;
}

export interface GatewayFrame {
  type?: string;
  id?: string;
  commandId?: string;
  command?: string;
  payload?: { name?: string; data?: unknown; ok?: boolean; status?: string; error?: unknown };
}
