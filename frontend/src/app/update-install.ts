// The update install as the page sees it: the notice a failed upgrade left
// behind, read once per start, and the phases of an install it started.
import { commands } from '../bridge';

export interface UpdateFailureNotice {
  message: string;
  expectedVersion: string;
  targetApp: string;
  logPath: string;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

// Any JSON the file held is answered; only an object with a message is shown.
export function readFailureNotice(value: unknown): UpdateFailureNotice | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (!text(record.message)) return null;
  return {
    message: text(record.message),
    expectedVersion: text(record.expectedVersion),
    targetApp: text(record.targetApp),
    logPath: text(record.logPath),
  };
}

let noticeOnce: Promise<UpdateFailureNotice | null> | undefined;

// The native side deletes the notice as it answers it, so the page asks
// once and every view of this start shares that answer.
export function failureNoticeOfThisStart(): Promise<UpdateFailureNotice | null> {
  noticeOnce ??= commands.consumeUpdateFailureNotice().then(readFailureNotice, () => null);
  return noticeOnce;
}

export type InstallState = { kind: 'idle' } | { kind: 'installing' } | { kind: 'busy' } | { kind: 'failed' };

// Starts the install; the application goes away once the script runs, so
// the page only ever sees "installing" or the failure the phase tells.
export async function startInstall(onState: (state: InstallState) => void, pollMs = 1000): Promise<void> {
  const started = await commands.installUpdateAndRestartAsync({});
  if (started !== true) {
    onState({ kind: 'busy' });
    return;
  }
  onState({ kind: 'installing' });
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, pollMs));
    const progress = (await commands.getUpdateDownloadProgress()) as { phase?: unknown } | null;
    if (progress?.phase === 'error') {
      onState({ kind: 'failed' });
      return;
    }
  }
}
