// The version-and-updates part of the settings: the running version and a
// check with the release resolver, showing the release it found or why the
// check failed, and the download of a newer release. The check blocks the
// native main thread while it runs, so one check at a time.
import { useEffect, useState } from 'react';
import { commands, failureMessage, pageBridge } from '../bridge';
import { useI18n, type MessageKey } from '../i18n';
import { readUpdateCheckAnswer, updateCheckArguments, type UpdateCheckAnswer } from './update-check';
import { startInstall, type InstallState } from './update-install';
import { UpdateDownload } from './UpdateDownload';

type CheckState = { kind: 'idle' } | { kind: 'checking' } | { kind: 'found'; answer: UpdateCheckAnswer } | { kind: 'failed'; text: string };

const LINK_LABELS: Record<UpdateCheckAnswer['links'][number]['kind'], MessageKey> = {
  downloadPage: 'updates.link.downloadPage',
  releasePage: 'updates.link.releasePage',
  website: 'updates.link.website',
  documentation: 'updates.link.documentation',
};

const INSTALL_TEXT: Record<Exclude<InstallState['kind'], 'idle'>, MessageKey> = {
  installing: 'updates.installing',
  busy: 'updates.installBusy',
  failed: 'updates.installError',
};

export function UpdateSettings() {
  const { t } = useI18n();
  const [version, setVersion] = useState('');
  const [state, setState] = useState<CheckState>({ kind: 'idle' });
  const [install, setInstall] = useState<InstallState>({ kind: 'idle' });

  useEffect(() => {
    let live = true;
    pageBridge()
      ?.app?.version()
      .then((answer) => live && setVersion(answer), () => undefined);
    return () => {
      live = false;
    };
  }, []);

  const check = async () => {
    setState({ kind: 'checking' });
    try {
      const payload = await commands.checkForUpdate(updateCheckArguments(import.meta.env, version));
      setState({ kind: 'found', answer: readUpdateCheckAnswer(payload) });
    } catch (error) {
      setState({ kind: 'failed', text: failureMessage(error) });
    }
  };

  return (
    <div className="updates">
      <dl className="facts">
        <dt>{t('updates.running')}</dt>
        <dd data-testid="running-version">{version || '—'}</dd>
      </dl>
      <div className="setting-actions">
        <button type="button" disabled={state.kind === 'checking'} onClick={() => void check()}>
          {state.kind === 'checking' ? t('updates.checking') : t('updates.check')}
        </button>
      </div>
      {state.kind === 'failed' && (
        <p className="setting-notice error" role="status" data-testid="update-failure">
          {t('updates.failed', { message: state.text })}
        </p>
      )}
      {state.kind === 'found' && (
        <div className="update-release" data-testid="update-release">
          <p className="setting-label">
            {state.answer.updateAvailable
              ? t('updates.available', { version: state.answer.version })
              : t('updates.current', { version: state.answer.version })}
          </p>
          {state.answer.mandatory && <p className="setting-notice error">{t('updates.mandatory')}</p>}
          {state.answer.minSupportedVersion && (
            <p className="setting-hint">{t('updates.minSupported', { version: state.answer.minSupportedVersion })}</p>
          )}
          {state.answer.publishedAt && <p className="setting-hint">{t('updates.published', { date: state.answer.publishedAt })}</p>}
          <p className="update-notes">{state.answer.notes}</p>
          {state.answer.updateAvailable && <UpdateDownload />}
          {state.answer.updateAvailable && (
            <div className="setting-actions">
              <button
                type="button"
                data-testid="update-install"
                disabled={install.kind === 'installing'}
                onClick={() => void startInstall(setInstall).catch(() => setInstall({ kind: 'failed' }))}
              >
                {t('updates.install')}
              </button>
            </div>
          )}
          {install.kind !== 'idle' && (
            <p className={install.kind === 'installing' ? 'setting-hint' : 'setting-notice error'} role="status" data-testid="update-install-state">
              {t(INSTALL_TEXT[install.kind])}
            </p>
          )}
          {state.answer.links.length > 0 && (
            <ul className="update-links">
              {state.answer.links.map((link) => (
                <li key={link.kind}>
                  <a href={link.url} target="_blank" rel="noreferrer">
                    {t(LINK_LABELS[link.kind])}
                  </a>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
