// The page's one way to the native commands. Outside the desktop shell (a
// plain browser, tests) there is no bridge and every call rejects.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.__ORVEX_BRIDGE__;
  if (!bridge) return Promise.reject(new Error('the desktop bridge is not available'));
  return bridge.invoke(command, args) as Promise<T>;
}
