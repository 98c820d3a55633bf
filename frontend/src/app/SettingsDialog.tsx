// Settings: the language of the application (and of the native dialogs).
import { useI18n, type Language } from '../i18n';

const LANGUAGES: Array<{ id: Language; label: string }> = [
  { id: 'zh', label: '中文' },
  { id: 'en', label: 'English' },
];

export function SettingsDialog({ onClose }: { onClose(): void }) {
  const { t, language, setLanguage } = useI18n();
  return (
    <div className="dialog-backdrop" onClick={onClose}>
      <section
        className="dialog settings-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-title"
        onClick={(event) => event.stopPropagation()}
      >
        <header className="dialog-header">
          <h2 id="settings-title" data-orvex-drag-region>
            {t('settings.title')}
          </h2>
          <button type="button" className="dialog-close" aria-label={t('settings.close')} onClick={onClose}>
            ×
          </button>
        </header>
        <fieldset className="setting">
          <legend>{t('settings.language')}</legend>
          <p className="setting-hint">{t('settings.languageHint')}</p>
          <div className="segmented" role="radiogroup" aria-label={t('settings.language')}>
            {LANGUAGES.map((option) => (
              <label key={option.id} className={option.id === language ? 'segment selected' : 'segment'}>
                <input
                  type="radio"
                  name="language"
                  value={option.id}
                  checked={option.id === language}
                  onChange={() => setLanguage(option.id)}
                />
                {option.label}
              </label>
            ))}
          </div>
        </fieldset>
      </section>
    </div>
  );
}
