import { ConversationView } from '../chat/ConversationView';
import { ConnectorCentre } from '../connectors/ConnectorCentre';
import { KnowledgeView } from '../knowledge/KnowledgeView';

export type MainViewName = 'conversation' | 'knowledge' | 'connectors';

// The frame's main slot: the conversation view, the Knowledge Base or the
// connector centre.
export function MainView({ view = 'conversation' }: { view?: MainViewName }) {
  const slot = view === 'knowledge' ? <KnowledgeView /> : view === 'connectors' ? <ConnectorCentre /> : <ConversationView />;
  return <main className="content">{slot}</main>;
}
