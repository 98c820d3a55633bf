// The bridge the desktop shell injects; absent when the page runs in a plain
// browser, and when a late timer runs after the document is gone.
export function pageBridge(): OrvexPageBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__ORVEX_BRIDGE__;
}

// The shell's invoke without the relay path: a missing bridge rejects.
export function invokeDirect(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const bridge = pageBridge();
  if (!bridge) return Promise.reject(new Error('the desktop bridge is not available'));
  return bridge.invoke(command, args);
}
