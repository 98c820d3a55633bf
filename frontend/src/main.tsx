import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { startAnalytics } from './analytics/analytics';
import { startApplicationServices } from './app/start';
import { commands } from './bridge';
import { installExternalLinkHandling } from './links/external-links';
import { captureConsole, logClient, logger } from './logging';
import { ScreenshotOverlay } from './overlay/ScreenshotOverlay';
import { overlayTexts } from './overlay/texts';
import { E2E_BUILD_MARKER, reportStartup, showStartupErrorPanel, windowMode } from './startup';
import './styles.css';

logClient();
captureConsole();
window.__ORVEX_DESKTOP_E2E_BUILD_MARKER__ = E2E_BUILD_MARKER;
const root = document.getElementById('root');
reportStartup('react.module_evaluated', { hasRoot: root !== null });

const log = logger('bootstrap');
const mode = windowMode(window.location.search);
window.addEventListener('error', (event) => {
  log.error('bootstrap.window.error', event.message || 'Uncaught error', {
    message: event.message,
    stack: event.error instanceof Error ? event.error.stack : undefined,
    file: event.filename,
    line: event.lineno,
    column: event.colno,
  });
});
window.addEventListener('unhandledrejection', (event) => {
  const reason: unknown = event.reason;
  log.error('bootstrap.unhandledrejection', reason instanceof Error ? reason.message : String(reason), {
    message: reason instanceof Error ? reason.message : String(reason),
    stack: reason instanceof Error ? reason.stack : undefined,
  });
});
reportStartup('react.bootstrap_started');

function startOverlay(container: HTMLElement): void {
  const monitorId = new URLSearchParams(window.location.search).get('monitor-id');
  try {
    createRoot(container).render(
      <StrictMode>
        <ScreenshotOverlay monitorId={monitorId} texts={overlayTexts(navigator.language)} />
      </StrictMode>,
    );
    window.__ORVEX_BOOTSTRAP_RENDERED__ = true;
    reportStartup('screenshot_overlay.rendered');
  } catch (error) {
    // The native side closes its overlay windows when the capture ends.
    commands.cancelScreenshotCapture().catch(() => undefined);
    showStartupErrorPanel(container, error);
    throw error;
  }
}

function startApplication(container: HTMLElement): void {
  installExternalLinkHandling(document);
  startAnalytics(import.meta.env);
  try {
    startApplicationServices();
    createRoot(container).render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    reportStartup('react.commit_scheduled');
    requestAnimationFrame(() => {
      window.__ORVEX_BOOTSTRAP_RENDERED__ = true;
      reportStartup('react.first_frame', { rootChildCount: container.childElementCount });
      log.info('bootstrap.render_succeeded', 'App rendered successfully');
    });
  } catch (error) {
    log.error('bootstrap.fatal', 'The application failed to start', { error });
    showStartupErrorPanel(container, error);
    throw error;
  }
}

if (!root) {
  log.error('bootstrap.fatal', 'The root element is missing');
  throw new Error('the root element is missing');
}
if (mode === 'screenshot-overlay') startOverlay(root);
else startApplication(root);
