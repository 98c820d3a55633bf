import { ConversationView } from '../chat/ConversationView';

// The frame's main slot: the conversation view renders here.
export function MainView() {
  return (
    <main className="content">
      <ConversationView />
    </main>
  );
}
