// The task-notification part of the settings: the permission as the system
// holds it, where to change it by hand, and the two ways to change it (the
// system's prompt while it has never been asked, and its settings pane).
import { useEffect, useState } from 'react';
import { commands, failureMessage } from '../bridge';
import { useI18n, type MessageKey } from '../i18n';
import { failureKey, readPermission, reasonKey, settingsPathText, statusKey, type NotificationPermission } from './notification-permission';

type PermissionState =
  | { kind: 'loading' }
  | { kind: 'known'; permission: NotificationPermission }
  | { kind: 'failed'; text: string }
  // The system has no notification service to ask: the unavailable state.
  | { kind: 'unavailable'; reason: MessageKey };

export function NotificationSettings() {
  const { t } = useI18n();
  const [state, setState] = useState<PermissionState>({ kind: 'loading' });
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);

  const failed = (error: unknown) => {
    const text = failureMessage(error);
    const reason = failureKey(text);
    setState(reason ? { kind: 'unavailable', reason } : { kind: 'failed', text });
  };

  const show = (answer: unknown) => {
    const permission = readPermission(answer);
    setState(permission ? { kind: 'known', permission } : { kind: 'failed', text: String(answer) });
  };

  const [asked, setAsked] = useState(0);
  useEffect(() => {
    let live = true;
    commands.getTaskNotificationPermission().then(
      (answer) => live && show(answer),
      (error) => live && failed(error),
    );
    return () => {
      live = false;
    };
  }, [asked]);

  const act = async (action: () => Promise<unknown>, answersPermission: boolean) => {
    setBusy(true);
    setActionError(null);
    try {
      const answer = await action();
      show(answersPermission ? answer : await commands.getTaskNotificationPermission());
    } catch (error) {
      const text = failureMessage(error);
      const reason = failureKey(text);
      setActionError(reason ? t(reason) : text);
    } finally {
      setBusy(false);
    }
  };

  if (state.kind === 'loading') return <p className="setting-hint">{t('notifications.loading')}</p>;
  if (state.kind === 'failed') {
    return (
      <p className="setting-notice error" role="status" data-testid="notification-permission-failure">
        {t('notifications.failed', { message: state.text })}
      </p>
    );
  }
  if (state.kind === 'unavailable') {
    return (
      <div className="notification-permission">
        <dl className="facts">
          <dt>{t('notifications.statusLabel')}</dt>
          <dd data-testid="notification-status">{t('notifications.status.unavailable')}</dd>
        </dl>
        <p className="setting-hint" data-testid="notification-unavailable">{t(state.reason)}</p>
        <div className="setting-actions">
          <button type="button" onClick={() => { setState({ kind: 'loading' }); setAsked((count) => count + 1); }}>
            {t('notifications.checkAgain')}
          </button>
        </div>
      </div>
    );
  }
  const { permission } = state;
  const reason = reasonKey(permission.reason);
  return (
    <div className="notification-permission">
      <dl className="facts">
        <dt>{t('notifications.statusLabel')}</dt>
        <dd data-testid="notification-status">{t(statusKey(permission.status))}</dd>
        <dt>{t('notifications.where')}</dt>
        <dd data-testid="notification-settings-path">{settingsPathText(permission.settingsPath, t)}</dd>
      </dl>
      {reason && <p className="setting-hint">{t(reason)}</p>}
      <div className="setting-actions">
        {permission.canRequest && (
          <button type="button" disabled={busy} onClick={() => void act(() => commands.requestTaskNotificationPermission(), true)}>
            {t('notifications.request')}
          </button>
        )}
        {permission.canOpenSettings && (
          <button type="button" disabled={busy} onClick={() => void act(() => commands.openTaskNotificationSettings(), false)}>
            {t('notifications.openSettings')}
          </button>
        )}
      </div>
      {actionError && (
        <p className="setting-notice error" role="status">
          {t('notifications.actionFailed', { message: actionError })}
        </p>
      )}
    </div>
  );
}
