// Native events the page listens to, by name.
import { logger } from '../logging';

export const PAGE_EVENTS = [
  'gateway:frame',
  'gateway:failed',
  'gateway:ready',
  'gateway:restarting',
  'gateway:restartFailed',
  'gateway:disabled',
  'auth:login-callback',
  'auth:login-error',
  'global:abort-cua',
  'global:cua-turn-escape',
  'screenshot:capture-completed',
  'screenshot:capture-settled',
  'task-notification:open-session',
  'template-import-progress',
  'template-connector-check-updated',
  'template-maintenance-settled',
  'orvex://drag-drop',
  'orvex://drag-enter',
  'orvex://drag-over',
  'orvex://drag-leave',
] as const;

export type PageEvent = (typeof PAGE_EVENTS)[number];
export type EventMessage<P = unknown> = OrvexEventMessage<P>;
export type Unlisten = () => Promise<void>;

const NOTHING: Unlisten = () => Promise.resolve();

const log = logger('events');

// A payload that a handler cannot read is logged and ignored: one bad event
// never reaches the window's error handlers (or a white screen).
function guarded<P>(event: string, handler: (message: EventMessage<P>) => void) {
  return (message: OrvexEventMessage) => {
    try {
      handler(message as EventMessage<P>);
    } catch (error) {
      log.warn('event.payload_ignored', 'An event payload of an unexpected shape was ignored', {
        event,
        error: error instanceof Error ? error.message : String(error),
      });
    }
  };
}

// Subscribes to a native event; without the shell it resolves to a no-op
// unsubscribe so views can mount the same way everywhere.
export function listen<P = unknown>(event: PageEvent, handler: (message: EventMessage<P>) => void): Promise<Unlisten> {
  const bridge = window.__ORVEX_BRIDGE__;
  if (!bridge) return Promise.resolve(NOTHING);
  return bridge.listen(event, guarded(event, handler));
}

export function once<P = unknown>(event: PageEvent, handler: (message: EventMessage<P>) => void): Promise<Unlisten> {
  const bridge = window.__ORVEX_BRIDGE__;
  if (!bridge) return Promise.resolve(NOTHING);
  return bridge.once(event, guarded(event, handler));
}

export function emit(event: string, payload?: unknown): Promise<void> {
  const bridge = window.__ORVEX_BRIDGE__;
  if (!bridge) return Promise.resolve();
  return bridge.emit(event, payload).then(() => undefined);
}
