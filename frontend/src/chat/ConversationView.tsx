// Stand-in for the conversation view, which replaces this file.
import { useI18n } from '../i18n';

export function ConversationView() {
  const { t } = useI18n();
  return (
    <section className="conversation-view">
      <h1 className="start-heading" data-orvex-drag-region>
        {t('app.startHeading')}
      </h1>
    </section>
  );
}
