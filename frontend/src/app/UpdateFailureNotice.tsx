// At start, the notice of an upgrade whose copy failed, shown until closed.
import { useEffect, useState } from 'react';
import { useI18n } from '../i18n';
import { failureNoticeOfThisStart, type UpdateFailureNotice as Notice } from './update-install';

export function UpdateFailureNotice() {
  const { t } = useI18n();
  const [notice, setNotice] = useState<Notice | null>(null);

  useEffect(() => {
    let live = true;
    void failureNoticeOfThisStart().then((answer) => live && setNotice(answer));
    return () => {
      live = false;
    };
  }, []);

  if (!notice) return null;
  return (
    <div className="update-failure-notice setting-notice error" role="alert" data-testid="update-failure-notice">
      <p>{notice.expectedVersion ? t('updates.installFailedVersion', { version: notice.expectedVersion }) : t('updates.installFailed')}</p>
      <p className="setting-hint">{notice.message}</p>
      {notice.targetApp && <p className="setting-hint">{t('updates.installTarget', { path: notice.targetApp })}</p>}
      {notice.logPath && <p className="setting-hint">{t('updates.installLog', { path: notice.logPath })}</p>}
      <button type="button" onClick={() => setNotice(null)}>
        {t('toast.dismiss')}
      </button>
    </div>
  );
}
