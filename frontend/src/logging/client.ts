// The page's log client: entries are filtered by the enabled levels, bounded
// in size, folded when they repeat, held in a bounded queue and delivered in
// batches through "append_logs". The queue lives in memory only.
import type { LogInput } from '../../generated/commands';
import { safeData } from './safe-data';
import type { LogLevel } from './levels';

export type { LogInput } from '../../generated/commands';

export const LOG_LIMITS = {
  maxEntryBytes: 65_536,
  maxQueueEntries: 500,
  maxQueueBytes: 1_048_576,
  batchSize: 50,
  repeatWindowMs: 5_000,
  flushDelayMs: 500,
  retryDelayMs: 2_000,
} as const;

export interface LogClientOptions {
  // Delivers one batch; null means there is no native side and the batch is discarded.
  send(entries: LogInput[]): Promise<unknown> | null;
  // Tells the native side the enabled levels; called once per change of the set.
  configure(levels: LogLevel[]): void;
  levels(): LogLevel[];
}

interface Queued {
  entry: LogInput;
  size: number;
  fingerprint: string;
  repeats: number;
  lastSeen: number;
}

const encoder = new TextEncoder();

function entrySize(entry: LogInput): number {
  return encoder.encode(JSON.stringify(entry)).length;
}

function isProtected(level: string | null | undefined): boolean {
  return level === 'audit' || level === 'error';
}

function fingerprintOf(entry: LogInput): string {
  if (entry.level === 'audit') return JSON.stringify(entry);
  return JSON.stringify([entry.level, entry.component, entry.event, entry.message, entry.sessionId, entry.traceId]);
}

export class LogClient {
  private readonly m_options: LogClientOptions;
  private m_queue: Queued[] = [];
  private m_bytes = 0;
  private m_dropped = 0;
  private readonly m_recent = new Map<string, Queued>();
  private m_timer: ReturnType<typeof setTimeout> | null = null;
  private m_flushing = false;
  private m_levelsKey: string | null = null;

  constructor(options: LogClientOptions) {
    this.m_options = options;
  }

  stats(): { queued: number; bytes: number; dropped: number } {
    return { queued: this.m_queue.length, bytes: this.m_bytes, dropped: this.m_dropped };
  }

  // Checks the enabled levels and reports a changed set to the native side.
  enabledLevels(): LogLevel[] {
    const levels = this.m_options.levels();
    const key = levels.join(',');
    if (key !== this.m_levelsKey) {
      this.m_levelsKey = key;
      this.m_options.configure(levels);
    }
    return levels;
  }

  add(input: LogInput): void {
    const level = (input.level ?? 'info') as LogLevel;
    if (!this.enabledLevels().includes(level)) return;

    let entry: LogInput = { ...input, level };
    if (input.data !== undefined) entry.data = safeData(input.data);
    let size = entrySize(entry);
    if (size > LOG_LIMITS.maxEntryBytes) {
      entry = {
        level,
        source: entry.source,
        component: 'logger',
        event: 'log.oversized',
        message: 'Frontend log entry exceeded the hard payload limit; only a diagnostic summary was retained.',
        data: { component: input.component ?? null, event: input.event, size },
      };
      size = entrySize(entry);
    }

    const now = Date.now();
    const fingerprint = fingerprintOf(entry);
    const seen = this.m_recent.get(fingerprint);
    if (seen && now - seen.lastSeen <= LOG_LIMITS.repeatWindowMs) {
      seen.repeats += 1;
      seen.lastSeen = now;
      return;
    }

    const queued: Queued = { entry, size, fingerprint, repeats: 0, lastSeen: now };
    if (!this.makeRoom(size)) {
      this.m_dropped += 1;
      return;
    }
    this.m_queue.push(queued);
    this.m_bytes += size;
    this.m_recent.set(fingerprint, queued);
    this.schedule(LOG_LIMITS.flushDelayMs);
  }

  // Sends everything queued, one batch after another. Runs from the flush
  // timer; callable directly (tests, page unload).
  async flush(): Promise<void> {
    if (this.m_flushing) return;
    this.clearTimer();
    this.m_flushing = true;
    try {
      while (this.m_queue.length > 0) {
        const taken = this.m_queue.splice(0, LOG_LIMITS.batchSize);
        for (const queued of taken) {
          this.m_bytes -= queued.size;
          if (this.m_recent.get(queued.fingerprint) === queued) this.m_recent.delete(queued.fingerprint);
        }
        const dropped = this.m_dropped;
        this.m_dropped = 0;
        const sending = this.m_options.send(this.batch(taken, dropped));
        if (!sending) continue;
        try {
          await sending;
        } catch {
          this.m_flushing = false;
          this.requeue(taken, dropped);
          this.schedule(LOG_LIMITS.retryDelayMs);
          return;
        }
      }
    } finally {
      this.m_flushing = false;
    }
  }

  private batch(taken: Queued[], dropped: number): LogInput[] {
    const entries: LogInput[] = [];
    for (const queued of taken) {
      entries.push(queued.entry);
      if (queued.repeats > 0) {
        entries.push({
          level: queued.entry.level,
          source: queued.entry.source,
          component: 'logger',
          event: 'log.repeated',
          message: 'Repeated frontend log entries were aggregated.',
          data: {
            component: queued.entry.component ?? null,
            event: queued.entry.event,
            repeatCount: queued.repeats,
            windowMs: LOG_LIMITS.repeatWindowMs,
          },
        });
      }
    }
    if (dropped > 0) {
      entries.push({
        level: 'warn',
        source: 'frontend',
        component: 'logger',
        event: 'log.dropped',
        message: 'Frontend logs were dropped because the bounded queue was full.',
        data: {
          droppedCount: dropped,
          maxEntries: LOG_LIMITS.maxQueueEntries,
          maxBytes: LOG_LIMITS.maxQueueBytes,
        },
      });
    }
    return entries;
  }

  // A failed batch goes back to the front, audit and error entries first,
  // as far as the limits allow; its drop count is reported again next time.
  private requeue(taken: Queued[], dropped: number): void {
    this.m_dropped += dropped;
    const ordered = [...taken.filter((q) => isProtected(q.entry.level)), ...taken.filter((q) => !isProtected(q.entry.level))];
    const back: Queued[] = [];
    let bytes = this.m_bytes;
    for (const queued of ordered) {
      const fits =
        this.m_queue.length + back.length < LOG_LIMITS.maxQueueEntries && bytes + queued.size <= LOG_LIMITS.maxQueueBytes;
      if (!fits) {
        this.m_dropped += 1;
        continue;
      }
      back.push(queued);
      bytes += queued.size;
      if (!this.m_recent.has(queued.fingerprint)) this.m_recent.set(queued.fingerprint, queued);
    }
    this.m_queue = [...back, ...this.m_queue];
    this.m_bytes = bytes;
  }

  private makeRoom(size: number): boolean {
    while (
      this.m_queue.length + 1 > LOG_LIMITS.maxQueueEntries ||
      this.m_bytes + size > LOG_LIMITS.maxQueueBytes
    ) {
      const victim = this.m_queue.findIndex((queued) => !isProtected(queued.entry.level));
      if (victim < 0) return false;
      const [removed] = this.m_queue.splice(victim, 1);
      this.m_bytes -= removed.size;
      if (this.m_recent.get(removed.fingerprint) === removed) this.m_recent.delete(removed.fingerprint);
      this.m_dropped += 1;
    }
    return true;
  }

  private schedule(delay: number): void {
    if (this.m_timer !== null || this.m_flushing) return;
    this.m_timer = setTimeout(() => {
      this.m_timer = null;
      void this.flush();
    }, delay);
  }

  private clearTimer(): void {
    if (this.m_timer !== null) clearTimeout(this.m_timer);
    this.m_timer = null;
  }
}
