// The page's picture of the Gateway, kept from its events: whether commands
// flow, and the resynchronisation of the page's state after a restart.
import { useSyncExternalStore } from 'react';
import { logger } from '../logging';
import { listen, type EventMessage, type Unlisten } from './events';
import { invokeDirect } from './page-bridge';

export type GatewayStatus = 'unknown' | 'ready' | 'restarting' | 'failed' | 'disabled';

export const RESYNC_TRIES = 3;
export const RESYNC_RETRY_DELAY_MS = 1_000;

const log = logger('gateway');

type ResyncTask = () => Promise<unknown> | unknown;

let STATUS: GatewayStatus = 'unknown';
const STATUS_LISTENERS = new Set<() => void>();
const RESYNC_TASKS = new Set<ResyncTask>();
const RESYNCED_LISTENERS = new Set<() => void>();
let RUNNING: Promise<void> | null = null;
let QUEUED_ATTEMPT: number | null = null;
let IDLE_WAITERS: Array<() => void> = [];

function setStatus(status: GatewayStatus): void {
  if (status === STATUS) return;
  STATUS = status;
  for (const listener of Array.from(STATUS_LISTENERS)) listener();
}

export function gatewayStatus(): GatewayStatus {
  return STATUS;
}

export function useGatewayStatus(): GatewayStatus {
  return useSyncExternalStore(
    (listener) => {
      STATUS_LISTENERS.add(listener);
      return () => STATUS_LISTENERS.delete(listener);
    },
    gatewayStatus,
  );
}

// A piece of page state to send to the Gateway again after it restarted.
export function onGatewayResync(task: ResyncTask): () => void {
  RESYNC_TASKS.add(task);
  return () => RESYNC_TASKS.delete(task);
}

// Called after every successful resynchronisation.
export function onGatewayResynchronised(listener: () => void): () => void {
  RESYNCED_LISTENERS.add(listener);
  return () => RESYNCED_LISTENERS.delete(listener);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function resynchronise(attempt: number): Promise<void> {
  for (let round = 1; round <= RESYNC_TRIES; round += 1) {
    try {
      for (const task of Array.from(RESYNC_TASKS)) await task();
      log.info('gateway.resync_succeeded', 'Page state resynchronised with the restarted Gateway', { attempt, round });
      for (const listener of Array.from(RESYNCED_LISTENERS)) listener();
      return;
    } catch (error) {
      log.warn('gateway.resync_failed', 'Resynchronising with the restarted Gateway failed', { attempt, round, error });
      if (round < RESYNC_TRIES) await sleep(RESYNC_RETRY_DELAY_MS);
    }
  }
  log.error('gateway.resync_gave_up', 'Gave up resynchronising with the restarted Gateway', { attempt });
}

// At most one resynchronisation runs; a newer restart that arrives meanwhile
// is synchronised after it.
export function requestResync(attempt: number): void {
  if (RUNNING) {
    QUEUED_ATTEMPT = attempt;
    return;
  }
  RUNNING = resynchronise(attempt).finally(() => {
    RUNNING = null;
    if (QUEUED_ATTEMPT !== null) {
      const next = QUEUED_ATTEMPT;
      QUEUED_ATTEMPT = null;
      requestResync(next);
      return;
    }
    const waiters = IDLE_WAITERS;
    IDLE_WAITERS = [];
    for (const wake of waiters) wake();
  });
}

// Resolves once no resynchronisation is running or queued, or after `limitMs`.
export function waitForResync(limitMs: number): Promise<void> {
  if (!RUNNING) return Promise.resolve();
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    IDLE_WAITERS.push(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

interface ReadyPayload {
  attempt?: number;
}
interface RestartingPayload {
  attempt?: number;
  delayMs?: number;
  reason?: string;
}
interface RestartFailedPayload {
  attempts?: number;
  reason?: string;
}

function onReady(message: EventMessage<ReadyPayload | null>): void {
  setStatus('ready');
  const attempt = Number(message.payload?.attempt ?? 0);
  if (attempt > 0) {
    log.info('gateway.restarted', 'Gateway is ready again after a restart', { attempt });
    requestResync(attempt);
  }
}

function onRestarting(message: EventMessage<RestartingPayload | null>): void {
  setStatus('restarting');
  const { attempt, delayMs, reason } = message.payload ?? {};
  log.warn('gateway.restarting', 'Gateway is restarting', {
    attempt,
    delayMs,
    reason: typeof reason === 'string' && reason.trim() ? reason : 'unknown reason',
  });
}

function onRestartFailed(message: EventMessage<RestartFailedPayload | null>): void {
  setStatus('failed');
  const { attempts, reason } = message.payload ?? {};
  log.error('gateway.restart_failed', 'Gateway restart failed', { attempts, reason });
}

function onDisabled(): void {
  setStatus('disabled');
  log.warn('gateway.disabled', 'Gateway runtime is disabled');
}

// Follows the Gateway's events for this page instance.
export async function startGatewayTracking(): Promise<Unlisten> {
  const stops = await Promise.all([
    listen<ReadyPayload | null>('gateway:ready', onReady),
    listen<RestartingPayload | null>('gateway:restarting', onRestarting),
    listen<RestartFailedPayload | null>('gateway:restartFailed', onRestartFailed),
    listen('gateway:disabled', onDisabled),
  ]);
  return async () => {
    await Promise.all(stops.map((stop) => stop()));
  };
}

export function noteGatewayReady(): void {
  setStatus('ready');
}

// Reads the runtime's state from its diagnostics (the page does not follow
// the Gateway's start-up events).
export async function refreshGatewayStatus(): Promise<void> {
  try {
    const answer = (await invokeDirect('get_gateway_diagnostics', {})) as { status?: unknown } | null;
    const status = typeof answer?.status === 'string' ? answer.status.trim().toLowerCase() : '';
    if (status === 'ready' || status === 'disabled' || status === 'restarting') setStatus(status);
  } catch {
    // without diagnostics the state stays as the events left it
  }
}
