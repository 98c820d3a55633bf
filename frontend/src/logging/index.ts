// The page's logging: one client per page instance, module loggers that name
// their component, audit entries and the console capture.
import type { AppendLogsArgs } from '../../generated/commands';
import { invokeDirect, pageBridge } from '../bridge/page-bridge';
import { LogClient, type LogInput } from './client';
import { storedLogLevels, type LogLevel } from './levels';

export type { LogLevel } from './levels';
export type { LogInput } from './client';

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

let CLIENT: LogClient | null = null;

export function logClient(): LogClient {
  if (!CLIENT) {
    CLIENT = new LogClient({
      send: (entries) => (pageBridge() ? invokeDirect('append_logs', { entries } satisfies AppendLogsArgs) : null),
      configure: (logLevels) => {
        if (pageBridge()) invokeDirect('set_runtime_log_config', { logToFile: true, logLevels }).catch(() => {});
      },
      levels: () => storedLogLevels(storage()),
    });
  }
  return CLIENT;
}

export interface LogContext {
  traceId?: string;
  sessionId?: string;
  requestId?: string;
  mode?: string;
  workspace?: string;
}

type LogFunction = (event: string, message: string, data?: unknown, context?: LogContext) => void;

export interface Logger {
  debug: LogFunction;
  info: LogFunction;
  warn: LogFunction;
  error: LogFunction;
}

export function logger(component = 'app'): Logger {
  const at =
    (level: LogLevel): LogFunction =>
    (event, message, data, context) =>
      logClient().add({ level, source: 'frontend', component, event, message, data, ...context });
  return { debug: at('debug'), info: at('info'), warn: at('warn'), error: at('error') };
}

export interface AuditRecord extends LogContext {
  event: string;
  message: string;
  category: string;
  outcome: string;
  actor: string;
  target: string;
  data?: unknown;
}

export function audit(record: AuditRecord): void {
  logClient().add({ level: 'audit', source: 'frontend', component: 'audit', ...record });
}

const CONSOLE_LEVELS: Array<[keyof Console & ('debug' | 'log' | 'info' | 'warn' | 'error'), LogLevel]> = [
  ['debug', 'debug'],
  ['log', 'info'],
  ['info', 'info'],
  ['warn', 'warn'],
  ['error', 'error'],
];

const TAGGED = /^\[([^\]\s]+)\]\s+([^\s]+)(?:\s+([\s\S]*))?$/;

function describe(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.stack || `${value.name}: ${value.message}`;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

// Turns one console call into an entry: "[component] event rest" names both,
// anything else is a legacy console line.
export function consoleEntry(level: LogLevel, args: unknown[]): LogInput {
  let component = 'legacy-console';
  let event = `console.${level}`;
  let rest = args;
  const tagged = typeof args[0] === 'string' ? TAGGED.exec(args[0]) : null;
  if (tagged) {
    component = tagged[1];
    event = tagged[2];
    rest = tagged[3] ? [tagged[3], ...args.slice(1)] : args.slice(1);
  }
  const structured = rest.filter((value) => value !== null && typeof value === 'object');
  return {
    level,
    source: 'frontend',
    component,
    event,
    message: rest.map(describe).join(' '),
    ...(structured.length > 0 ? { data: { args: structured } } : {}),
  };
}

let CONSOLE_CAPTURED = false;

export function captureConsole(): void {
  if (CONSOLE_CAPTURED) return;
  CONSOLE_CAPTURED = true;
  for (const [method, level] of CONSOLE_LEVELS) {
    const original = console[method].bind(console);
    console[method] = (...args: unknown[]) => {
      original(...args);
      try {
        logClient().add(consoleEntry(level, args));
      } catch {
        // logging never breaks the caller
      }
    };
  }
}
