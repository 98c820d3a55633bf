// Globals shared with the document's inline script and the native side.
interface OrvexPageBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  app?: { name(): Promise<string>; version(): Promise<string> };
}

interface Window {
  __ORVEX_BRIDGE__?: OrvexPageBridge;
  __ORVEX_REPORT_STARTUP__?: (phase: string, payload?: Record<string, unknown>) => void;
  __ORVEX_BOOTSTRAP_RENDERED__?: boolean;
  __ORVEX_DESKTOP_E2E_BUILD_MARKER__?: string;
  renderOrvexBootstrapFallback?: (title: string, detail: string) => void;
}
