// Starting a screenshot from the application and taking its result.
import { commands, failureMessage } from '../bridge';
import { t } from '../i18n';
import { logger } from '../logging';
import { screenshotTarget } from './page-state';
import { showToast } from './toasts';

const log = logger('screenshot');

export async function startScreenshot(): Promise<void> {
  if (!screenshotTarget()) {
    showToast(t('screenshot.unavailable'));
    return;
  }
  try {
    await commands.startScreenshotCapture();
  } catch (error) {
    const message = failureMessage(error);
    log.warn('screenshot.start_failed', 'Starting a screenshot failed', { error: message });
    showToast(t('screenshot.failed', { message }));
  }
}

// A finished screenshot goes to the composer; a file nothing takes is discarded.
export function takeScreenshot(path: string): void {
  const target = screenshotTarget();
  if (target?.(path)) return;
  commands.discardScreenshotAttachment({ path }).catch((error: unknown) => {
    log.warn('screenshot.discard_failed', 'Discarding an unused screenshot failed', { error: failureMessage(error) });
  });
}
