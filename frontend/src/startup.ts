export type WindowMode = 'application' | 'screenshot-overlay';

export const E2E_BUILD_MARKER = 'orvex-desktop-e2e-frontend:disabled';

// Reports go through the native initialization script when it is there; the
// page runs unchanged without it.
export function reportStartup(phase: string, payload: Record<string, unknown> = {}): void {
  try {
    window.__ORVEX_REPORT_STARTUP__?.(phase, payload);
  } catch {
    // a failing report never stops the page
  }
}

export function windowMode(search: string): WindowMode {
  const params = new URLSearchParams(search);
  return params.get('orvex-window') === 'screenshot-capture' ? 'screenshot-overlay' : 'application';
}

function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function describeError(error: unknown): string {
  if (error instanceof Error) {
    return [error.name, error.message, error.stack ?? ''].filter(Boolean).join('\n');
  }
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export function showStartupErrorPanel(root: HTMLElement | null, error: unknown): void {
  if (!root) return;
  root.innerHTML =
    '<div style="min-height:100vh;box-sizing:border-box;padding:32px;background:#fef2f2;color:#7f1d1d">' +
    '<h1>Orvex 启动失败</h1>' +
    '<p>前端入口在初始化阶段抛错，未能完成 React 挂载。</p>' +
    `<pre style="white-space:pre-wrap">${escapeHtml(describeError(error))}</pre></div>`;
}
