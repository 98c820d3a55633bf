// The download of a release found by the update check: one asynchronous job
// on the native side ("prefetch_update_artifact_async"), its progress polled
// while it runs, and a retry after an error. The page never downloads
// synchronously, since that would hold the native main thread.
import { useEffect, useRef, useState } from 'react';
import { commands, failureMessage } from '../bridge';
import { useI18n } from '../i18n';
import { DOWNLOAD_POLL_MS, downloadSettled, megabytes, readDownloadProgress, type DownloadProgress } from './update-download';

export function UpdateDownload() {
  const { t } = useI18n();
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [failure, setFailure] = useState('');
  const [polling, setPolling] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    if (!polling) return undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const next = readDownloadProgress(await commands.getUpdateDownloadProgress());
        if (!live.current) return;
        setProgress(next);
        if (downloadSettled(next)) {
          setPolling(false);
          return;
        }
      } catch (error) {
        if (!live.current) return;
        setFailure(failureMessage(error));
        setPolling(false);
        return;
      }
      timer = setTimeout(() => void poll(), DOWNLOAD_POLL_MS);
    };
    void poll();
    return () => clearTimeout(timer);
  }, [polling]);

  const start = async () => {
    setFailure('');
    setProgress(null);
    try {
      // False means a job is already queued or running: follow that one.
      await commands.prefetchUpdateArtifactAsync();
      if (live.current) setPolling(true);
    } catch (error) {
      if (live.current) setFailure(failureMessage(error));
    }
  };

  const busy = polling || (progress !== null && !downloadSettled(progress) && progress.phase !== 'idle');
  const failed = progress?.phase === 'error' || failure !== '';
  return (
    <div className="update-download" data-testid="update-download">
      {progress === null && !failed && (
        <button type="button" disabled={busy} onClick={() => void start()}>
          {t('updates.download')}
        </button>
      )}
      {progress !== null && progress.phase !== 'error' && (
        <div className="update-download-progress" role="status" data-testid="update-download-progress">
          <span className="setting-label">{t(`updates.phase.${progress.phase}`)}</span>
          {progress.phase === 'downloading' && (
            <>
              <progress max={100} value={progress.percent ?? undefined} />
              <span className="setting-hint">
                {progress.percent !== null
                  ? t('updates.percent', { percent: progress.percent.toFixed(0) })
                  : t('updates.bytes', { megabytes: megabytes(progress.downloadedBytes) })}
                {progress.attempt > 1 ? ` · ${t('updates.attempt', { attempt: progress.attempt })}` : ''}
              </span>
            </>
          )}
        </div>
      )}
      {failed && (
        <div className="setting-notice error" role="status" data-testid="update-download-failure">
          <span>{failure ? t('updates.downloadFailedWith', { message: failure }) : t('updates.downloadFailed')}</span>
          <button type="button" disabled={busy} onClick={() => void start()}>
            {t('updates.retry')}
          </button>
        </div>
      )}
    </div>
  );
}
