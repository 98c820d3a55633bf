// Stand-in for the conversation view, which replaces this file.
export function ConversationView() {
  return (
    <section className="conversation-view" aria-label="Conversation">
      <h1 className="start-heading" data-orvex-drag-region>
        What should we work on?
      </h1>
    </section>
  );
}
