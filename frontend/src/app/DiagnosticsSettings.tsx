// The diagnostics part of the settings: log levels, writing to files, the
// version, the log folder and the recent logs to hand on.
import { useEffect, useState } from 'react';
import { commands, failureMessage, pageBridge } from '../bridge';
import { useI18n } from '../i18n';
import { logClient } from '../logging';
import { LOG_LEVELS, storedLogLevels, type LogLevel } from '../logging/levels';
import { pageStorage } from '../storage/keys';
import { RECENT_LOG_FILES, recentLogsFileName, recentLogsText, saveLogSettings } from './diagnostics';

interface LogPaths {
  logDir?: string;
  appLogPath?: string;
}

type Notice = { kind: 'ok' | 'error'; text: string } | null;

export function DiagnosticsSettings() {
  const { t, formatNumber } = useI18n();
  const [levels, setLevels] = useState<LogLevel[]>(() => storedLogLevels(pageStorage()));
  const [paths, setPaths] = useState<LogPaths | null>(null);
  const [version, setVersion] = useState('');
  const [notice, setNotice] = useState<Notice>(null);

  useEffect(() => {
    let live = true;
    commands.getLogPaths().then(
      (answer) => live && setPaths((answer ?? {}) as LogPaths),
      (error: unknown) => live && setNotice({ kind: 'error', text: t('diagnostics.pathsFailed', { message: failureMessage(error) }) }),
    );
    pageBridge()
      ?.app?.version()
      .then((answer) => live && setVersion(answer), () => undefined);
    return () => {
      live = false;
    };
    // asked once per opening; the texts follow the language by themselves
  }, []);

  const toggle = (level: LogLevel, on: boolean) =>
    setLevels((current) => LOG_LEVELS.filter((known) => (known === level ? on : current.includes(known))));

  const save = () => {
    const storage = pageStorage();
    if (!storage) return;
    saveLogSettings(storage, levels);
    // an empty choice means the default set, which the client reports
    setLevels(logClient().enabledLevels());
    setNotice({ kind: 'ok', text: t('diagnostics.saved') });
  };

  const openFolder = () =>
    commands.openLogFolder().catch((error: unknown) =>
      setNotice({ kind: 'error', text: t('diagnostics.openFailed', { message: failureMessage(error) }) }),
    );

  // The page may write only inside the application's folders: the export
  // goes beside the logs, where "Open log folder" shows it.
  const exportRecent = async () => {
    try {
      const fs = pageBridge()?.fs;
      if (!fs || !paths?.logDir) throw new Error(t('diagnostics.noLogFolder'));
      const logs = recentLogsText(await commands.getRecentRuntimeLogs({ limit: RECENT_LOG_FILES }));
      if (logs.files === 0) {
        setNotice({ kind: 'ok', text: t('diagnostics.noLogs') });
        return;
      }
      const path = `${paths.logDir.replace(/\/+$/, '')}/${recentLogsFileName(new Date())}`;
      await fs.writeFile(path, new TextEncoder().encode(logs.text));
      setNotice({
        kind: 'ok',
        text: t('diagnostics.exported', { files: formatNumber(logs.files), lines: formatNumber(logs.lines), path }),
      });
    } catch (error) {
      setNotice({ kind: 'error', text: t('diagnostics.exportFailed', { message: failureMessage(error) }) });
    }
  };

  return (
    <div className="diagnostics">
      <p className="setting-label">{t('diagnostics.levels')}</p>
      <div className="level-list">
        {LOG_LEVELS.map((level) => (
          <label key={level} className="setting-row">
            <input type="checkbox" checked={levels.includes(level)} onChange={(event) => toggle(level, event.target.checked)} />
            <span>{level}</span>
          </label>
        ))}
      </div>
      <label className="setting-row">
        <input type="checkbox" checked disabled />
        <span>{t('diagnostics.logToFile')}</span>
      </label>
      <dl className="facts">
        <dt>{t('diagnostics.version')}</dt>
        <dd data-testid="app-version">{version || '—'}</dd>
        <dt>{t('diagnostics.logFolder')}</dt>
        <dd data-testid="log-folder">{paths?.logDir ?? '—'}</dd>
      </dl>
      <div className="setting-actions">
        <button type="button" className="primary" onClick={save}>
          {t('diagnostics.save')}
        </button>
        <button type="button" onClick={() => void openFolder()}>
          {t('diagnostics.openFolder')}
        </button>
        <button type="button" onClick={() => void exportRecent()}>
          {t('diagnostics.exportRecent')}
        </button>
      </div>
      {notice && (
        <p className={notice.kind === 'error' ? 'setting-notice error' : 'setting-notice'} role="status">
          {notice.text}
        </p>
      )}
    </div>
  );
}
