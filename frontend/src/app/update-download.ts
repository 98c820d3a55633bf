// What the update dialog shows of "get_update_download_progress": the phase,
// the percent when the total is known (else the bytes so far) and the
// attempt. A job runs until "downloaded" or "error"; it passes "idle" while
// the metadata is read, so only those two end the polling.

export type DownloadPhase = 'idle' | 'queued' | 'downloading' | 'downloaded' | 'installing' | 'error';

export interface DownloadProgress {
  phase: DownloadPhase;
  percent: number | null;
  downloadedBytes: number;
  totalBytes: number | null;
  attempt: number;
}

const PHASES: readonly DownloadPhase[] = ['idle', 'queued', 'downloading', 'downloaded', 'installing', 'error'];

export const DOWNLOAD_POLL_MS = 500;

const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0);

export function readDownloadProgress(payload: unknown): DownloadProgress {
  const record = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>;
  const phase = PHASES.find((name) => name === record.phase) ?? 'idle';
  const percent = typeof record.percent === 'number' && Number.isFinite(record.percent) ? Math.min(Math.max(record.percent, 0), 100) : null;
  const total = typeof record.totalBytes === 'number' && Number.isFinite(record.totalBytes) ? record.totalBytes : null;
  return { phase, percent, downloadedBytes: count(record.downloadedBytes), totalBytes: total, attempt: count(record.attempt) };
}

export function downloadSettled(progress: DownloadProgress): boolean {
  return progress.phase === 'downloaded' || progress.phase === 'error';
}

// Megabytes of 1,048,576 bytes with one decimal, as the native log writes them.
export function megabytes(bytes: number): string {
  return (bytes / 1_048_576).toFixed(1);
}
