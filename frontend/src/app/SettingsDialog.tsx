// Settings: display, language (also that of the native dialogs), credits,
// diagnostics, task notifications, and version and updates.
import type { ReactNode } from 'react';
import { useI18n, type Language, type MessageKey } from '../i18n';
import { preferences, usePreferences } from '../storage/preferences';
import type { Theme } from '../storage/ui-preferences';
import { CreditsPanel } from '../account/CreditsPanel';
import type { CreditsHolder } from '../account/credits';
import { DiagnosticsSettings } from './DiagnosticsSettings';
import { NotificationSettings } from './NotificationSettings';
import { UpdateSettings } from './UpdateSettings';

const LANGUAGES: Array<{ id: Language; label: string }> = [
  { id: 'zh', label: '中文' },
  { id: 'en', label: 'English' },
];

const THEMES: Array<{ id: Theme; label: MessageKey }> = [
  { id: 'light', label: 'settings.theme.light' },
  { id: 'dark', label: 'settings.theme.dark' },
  { id: 'system', label: 'settings.theme.system' },
];

export const FONT_SIZE_MIN = 12;
export const FONT_SIZE_MAX = 18;

function Segmented<T extends string>(props: {
  name: string;
  label: string;
  value: T;
  options: Array<{ id: T; label: string }>;
  onChange(value: T): void;
}) {
  return (
    <div className="segmented" role="radiogroup" aria-label={props.label}>
      {props.options.map((option) => (
        <label key={option.id} className={option.id === props.value ? 'segment selected' : 'segment'}>
          <input
            type="radio"
            name={props.name}
            value={option.id}
            checked={option.id === props.value}
            onChange={() => props.onChange(option.id)}
          />
          {option.label}
        </label>
      ))}
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <fieldset className="setting">
      <legend>{title}</legend>
      {children}
    </fieldset>
  );
}

// The signed-in account comes with sign-in; until then the credits panel says
// there is none.
export function SettingsDialog({ onClose, account = null }: { onClose(): void; account?: CreditsHolder }) {
  const { t, language, setLanguage } = useI18n();
  const prefs = usePreferences();
  const store = preferences();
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
        <div className="dialog-body">
          <Section title={t('settings.display')}>
            <p className="setting-label">{t('settings.theme')}</p>
            <Segmented
              name="theme"
              label={t('settings.theme')}
              value={prefs.theme}
              options={THEMES.map((theme) => ({ id: theme.id, label: t(theme.label) }))}
              onChange={(theme) => store.update({ theme })}
            />
            <label className="setting-row">
              <span>{t('settings.fontSize')}</span>
              <input
                type="range"
                min={FONT_SIZE_MIN}
                max={FONT_SIZE_MAX}
                step={1}
                value={prefs.fontSize}
                onChange={(event) => store.update({ fontSize: Number(event.target.value) })}
              />
              <output>{prefs.fontSize}px</output>
            </label>
            <label className="setting-row">
              <input
                type="checkbox"
                checked={prefs.showThinking}
                onChange={(event) => store.update({ showThinking: event.target.checked })}
              />
              <span>{t('settings.showThinking')}</span>
            </label>
            <label className="setting-row">
              <input
                type="checkbox"
                checked={prefs.showToolCalls}
                onChange={(event) => store.update({ showToolCalls: event.target.checked })}
              />
              <span>{t('settings.showToolCalls')}</span>
            </label>
          </Section>
          <Section title={t('settings.language')}>
            <p className="setting-hint">{t('settings.languageHint')}</p>
            <Segmented name="language" label={t('settings.language')} value={language} options={LANGUAGES} onChange={setLanguage} />
          </Section>
          <Section title={t('settings.credits')}>
            <CreditsPanel account={account} />
          </Section>
          <Section title={t('settings.diagnostics')}>
            <DiagnosticsSettings />
          </Section>
          <Section title={t('settings.notifications')}>
            <NotificationSettings />
          </Section>
          <Section title={t('settings.updates')}>
            <UpdateSettings />
          </Section>
        </div>
      </section>
    </div>
  );
}
