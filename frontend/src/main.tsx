import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { startAnalytics } from './analytics/analytics';
import { loadSoonParts } from './app/lazyPart';
import { startApplicationServices } from './app/start';
import { commands } from './bridge';
import { hasLanguage, loadLanguage } from './i18n';
import { installExternalLinkHandling } from './links/external-links';
import { captureConsole, logClient, logger } from './logging';
import { E2E_BUILD_MARKER, reportStartup, showStartupErrorPanel, windowMode } from './startup';
import { preferences } from './storage/preferences';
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

function describe(error: unknown): Record<string, unknown> | string {
  return error instanceof Error ? { name: error.name, message: error.message, stack: error.stack } : String(error);
}

function startOverlay(container: HTMLElement): void {
  const monitorId = new URLSearchParams(window.location.search).get('monitor-id');
  const fail = (error: unknown) => {
    log.error('bootstrap.fatal', 'The screenshot overlay failed to start', { error: describe(error) });
    // The native side closes its overlay windows when the capture ends.
    commands.cancelScreenshotCapture().catch(() => undefined);
    showStartupErrorPanel(container, error);
  };
  // The overlay's own script: the application's window never loads it.
  void Promise.all([import('./overlay/ScreenshotOverlay'), import('./overlay/texts')]).then(
    ([{ ScreenshotOverlay }, { overlayTexts }]) => {
      try {
        // A render that fails later than this call ends here too, not in a blank window.
        createRoot(container, { onUncaughtError: fail }).render(
          <StrictMode>
            <ScreenshotOverlay monitorId={monitorId} texts={overlayTexts(navigator.language)} />
          </StrictMode>,
        );
        window.__ORVEX_BOOTSTRAP_RENDERED__ = true;
        reportStartup('screenshot_overlay.rendered');
      } catch (error) {
        fail(error);
        throw error;
      }
    },
    (error: unknown) => {
      fail(error);
      throw error;
    },
  );
}

function startApplication(container: HTMLElement): void {
  installExternalLinkHandling(document);
  startAnalytics(import.meta.env);
  const language = preferences().get().language;
  if (hasLanguage(language)) {
    renderApplication(container);
    return;
  }
  // Without its texts the page still starts, in Chinese.
  loadLanguage(language)
    .catch((error: unknown) =>
      log.warn('bootstrap.language_failed', 'The texts of the stored language did not arrive', { language, error: describe(error) }),
    )
    .then(() => renderApplication(container));
}

function renderApplication(container: HTMLElement): void {
  let failed = false;
  const fail = (error: unknown) => {
    failed = true;
    log.error('bootstrap.fatal', 'The application failed to start', { error: describe(error) });
    showStartupErrorPanel(container, error);
  };
  try {
    // React unmounts the whole tree on an error no boundary caught: the panel
    // says so instead of an empty window, also after the first frame.
    const reactRoot = createRoot(container, { onUncaughtError: fail });
    // Rendered at once, the first frame holds the application; a scheduled
    // render would land after it and leave that frame blank.
    flushSync(() =>
      reactRoot.render(
        <StrictMode>
          <App />
        </StrictMode>,
      ),
    );
    reportStartup('react.commit_scheduled');
    requestAnimationFrame(() => {
      if (failed) return;
      window.__ORVEX_BOOTSTRAP_RENDERED__ = true;
      reportStartup('react.first_frame', { rootChildCount: container.childElementCount });
      log.info('bootstrap.render_succeeded', 'App rendered successfully');
      // After the frame has been drawn, not in its way: the first screen
      // shows nothing the page-long services bring.
      setTimeout(() => {
        try {
          startApplicationServices();
        } catch (error) {
          fail(error);
          throw error;
        }
        void loadSoonParts();
      });
    });
  } catch (error) {
    fail(error);
    throw error;
  }
}

if (!root) {
  log.error('bootstrap.fatal', 'The root element is missing');
  throw new Error('the root element is missing');
}
if (mode === 'screenshot-overlay') startOverlay(root);
else startApplication(root);
