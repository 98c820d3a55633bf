import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { E2E_BUILD_MARKER, reportStartup, showStartupErrorPanel, windowMode } from './startup';
import './styles.css';

window.__ORVEX_DESKTOP_E2E_BUILD_MARKER__ = E2E_BUILD_MARKER;
const root = document.getElementById('root');
reportStartup('react.module_evaluated', { hasRoot: root !== null });

const mode = windowMode(window.location.search);
reportStartup('react.bootstrap_started');

function start(): void {
  if (!root) throw new Error('the root element is missing');
  if (mode === 'screenshot-overlay') {
    // The overlay has no view of its own yet: show nothing and report it.
    createRoot(root).render(<StrictMode>{null}</StrictMode>);
    window.__ORVEX_BOOTSTRAP_RENDERED__ = true;
    reportStartup('screenshot_overlay.rendered');
    return;
  }
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  reportStartup('react.commit_scheduled');
  requestAnimationFrame(() => {
    window.__ORVEX_BOOTSTRAP_RENDERED__ = true;
    reportStartup('react.first_frame', { rootChildCount: root.childElementCount });
  });
}

try {
  start();
} catch (error) {
  showStartupErrorPanel(root, error);
  throw error;
}
