// Globals shared with the document's inline script and the native side.

interface OrvexEventMessage<P = unknown> {
  event: string;
  payload: P;
}

type OrvexUnlisten = () => Promise<void>;

interface OrvexPageBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  platform(operation: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: OrvexEventMessage) => void): Promise<OrvexUnlisten>;
  once(event: string, handler: (message: OrvexEventMessage) => void): Promise<OrvexUnlisten>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  app?: { name(): Promise<string>; version(): Promise<string>; identifier?(): Promise<string> };
  window?: {
    label(): Promise<string>;
    isFocused(): Promise<boolean>;
    isFullscreen(): Promise<boolean>;
    show(): Promise<void>;
    hide(): Promise<void>;
    setFocus(): Promise<void>;
    minimize(): Promise<void>;
    toggleMaximize(): Promise<void>;
    close(): Promise<void>;
    startDragging(): Promise<void>;
  };
  clipboard?: { readText(): Promise<string>; writeText(text: string): Promise<void> };
  globalShortcut?: {
    register(shortcut: string, handler: (payload: { shortcut: string; state?: string }) => void): Promise<void>;
    unregister(shortcut: string): Promise<void>;
    isRegistered(shortcut: string): Promise<boolean>;
  };
  shell?: { open(target: string): Promise<void> };
  fs?: { writeFile(path: string, data: Uint8Array): Promise<void> };
}

interface Window {
  __ORVEX_BRIDGE__?: OrvexPageBridge;
  __ORVEX_REPORT_STARTUP__?: (phase: string, payload?: Record<string, unknown>) => void;
  __ORVEX_BOOTSTRAP_RENDERED__?: boolean;
  __ORVEX_DESKTOP_E2E_BUILD_MARKER__?: string;
  __ORVEX_SERVICE_ADDRESSES__?: Record<string, unknown>;
  renderOrvexBootstrapFallback?: (title: string, detail: string) => void;
}
