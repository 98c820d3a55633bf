// A stand-in for the shell's page bridge in unit tests: commands answer from
// a table of handlers (a missing one rejects like the dispatcher's unknown
// command), and `fire` delivers a native event to the page's listeners.
type Handler = (args: Record<string, unknown>) => unknown;

export interface MockBridge {
  bridge: OrvexPageBridge;
  calls: Array<{ command: string; args: Record<string, unknown> }>;
  platformCalls: Array<{ operation: string; args: Record<string, unknown> }>;
  fire(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
}

export function installMockBridge(
  commands: Record<string, Handler> = {},
  platform: Record<string, Handler> = {},
): MockBridge {
  const listeners = new Map<string, Set<(message: OrvexEventMessage) => void>>();
  const calls: MockBridge['calls'] = [];
  const platformCalls: MockBridge['platformCalls'] = [];

  const listen = (event: string, handler: (message: OrvexEventMessage) => void) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(handler);
    return Promise.resolve(() => {
      listeners.get(event)?.delete(handler);
      return Promise.resolve();
    });
  };

  const bridge: OrvexPageBridge = {
    invoke: (command, args = {}) => {
      calls.push({ command, args });
      const handler = commands[command];
      if (!handler) return Promise.reject(`Unknown command: ${command}`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    platform: (operation, args = {}) => {
      platformCalls.push({ operation, args });
      const handler = platform[operation];
      return handler ? Promise.resolve(handler(args)) : Promise.resolve(null);
    },
    listen,
    once: (event, handler) => {
      let stop: (() => Promise<void>) | null = null;
      const promise = listen(event, (message) => {
        void stop?.();
        handler(message);
      });
      return promise.then((unlisten) => (stop = unlisten));
    },
    emit: () => Promise.resolve(null),
    app: { name: () => Promise.resolve('Orvex-Test'), version: () => Promise.resolve('3.14.0') },
  };
  window.__ORVEX_BRIDGE__ = bridge;

  return {
    bridge,
    calls,
    platformCalls,
    fire(event, payload = null) {
      for (const handler of Array.from(listeners.get(event) ?? [])) handler({ event, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
}
