import { ConversationView } from '../chat/ConversationView';
import { KnowledgeView } from '../knowledge/KnowledgeView';

export type MainViewName = 'conversation' | 'knowledge';

// The frame's main slot: the conversation view, or the Knowledge Base.
export function MainView({ view = 'conversation' }: { view?: MainViewName }) {
  return <main className="content">{view === 'knowledge' ? <KnowledgeView /> : <ConversationView />}</main>;
}
