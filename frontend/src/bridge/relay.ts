// The Gateway-relay path: every command that the native side hands on to the
// Gateway goes through `relay`, which decides how the page rides out a
// Gateway that is starting, restarting, disabled or gone.
import { currentLanguage, translate } from '../i18n';
import { logger } from '../logging';
import { listen, type Unlisten } from './events';
import { noteGatewayReady, onGatewayResynchronised, waitForResync } from './gateway';
import { invokeDirect, pageBridge } from './page-bridge';

const DIRECT_GATEWAY_COMMANDS = new Set([
  'set_work_dir',
  'get_session_turn_states',
  'agent_command',
  'scheduled_task_command',
  'select_workspace_folders',
  'download_shared_skill_package',
]);

const RELAYED = new Set([
  // chat and session
  'abort', 'abort_cua', 'compact', 'cua_wait_decision', 'delete_session', 'force_answer',
  'gateway_cua_legacy_bridge', 'gateway_session_legacy_bridge', 'list_sessions', 'load_session',
  'load_session_content', 'load_session_display_context', 'new_chat', 'permission_mode_get',
  'permission_mode_set', 'permission_response', 'plan_response', 'question_response', 'reset_session',
  'restore_session', 'revert_to_message', 'search_session_display', 'send_message', 'set_planning_mode',
  'steer', 'switch_model', 'update_session',
  // workspace, configuration, capabilities, memory, skills, roll-ups, runtime dependencies
  'agent_config_command', 'arm_deep_suggest', 'bind_skill_package_path', 'cancel_understand_user',
  'create_branch', 'create_job', 'create_worktree', 'delete_job', 'delete_worktree', 'discard_worktree',
  'ensure_worktree', 'get_config', 'get_template_dependency_bindings', 'get_worktree_status',
  'git_workspace_changes', 'git_workspace_diff', 'hook_command', 'init_git_repo', 'install_git',
  'list_background_tasks', 'list_git_branches', 'list_jobs', 'list_skills', 'list_worktrees',
  'managed_skill_command', 'mcp_add', 'mcp_approve', 'mcp_config_upsert', 'mcp_deny', 'mcp_dry_run',
  'mcp_get_editable_config', 'mcp_get_stderr', 'mcp_list', 'mcp_oauth_cancel', 'mcp_oauth_start',
  'mcp_reconnect', 'mcp_remove', 'mcp_set_enabled', 'mcp_test_config', 'mcp_which', 'memory_delete',
  'memory_list', 'memory_search', 'memory_write', 'merge_worktree', 'pick_skill_package_file',
  'prepare_template_snapshot', 'probe_workspace', 'prune_worktrees', 'python_runtime_status',
  'python_runtime_warmup', 'remove_background_task', 'rollup_proposal_apply', 'rollup_proposal_reject',
  'rollup_proposals_list', 'rollup_run_now', 'run_distill', 'run_understand_user', 'runtime_deps_gc',
  'runtime_deps_status', 'scan_repo_inventory', 'scan_workspace_repos', 'set_config', 'set_config_batch',
  'set_config_snapshot', 'soul_read', 'soul_write', 'stop_background_task', 'suggest_actions',
  'suggest_tour_tasks', 'switch_branch', 'sync_template_dependencies', 'test_api', 'toggle_job', 'undo_all',
  'undo_change',
  // connectors and their package pickers
  'connector_approval_respond', 'connector_auth_cancel', 'connector_auth_revoke', 'connector_auth_start',
  'connector_catalog_list', 'connector_config_import', 'connector_config_upsert', 'connector_detect',
  'connector_list', 'connector_package_build_commit', 'connector_package_build_preview',
  'connector_package_import_commit', 'connector_package_import_preview', 'connector_package_publication_attach',
  'connector_package_verify', 'connector_reconnect', 'connector_remove', 'connector_set_enabled',
  'connector_status', 'pick_connector_package_file', 'pick_connector_package_export_file',
  // the rest
  'parse_attachment_for_context', 'stop_process', 'template_dependency_sync_guard_version',
]);

export function isRelayed(command: string): boolean {
  return RELAYED.has(command) && !DIRECT_GATEWAY_COMMANDS.has(command);
}

export const READINESS_WAIT_MS = 8_000;
export const RESYNC_WAIT_MS = 30_000;
export const LOST_CONNECTION_INTERVAL_MS = 1_200;

const log = logger('gateway-relay');

// Commands after which a lost connection ends the page's running work.
const LOST_CONNECTION_COMMANDS = new Set([
  'send_message',
  'new_chat',
  'steer',
  'abort',
  'abort_cua',
  'run_understand_user',
  'cancel_understand_user',
]);

// Commands whose callers must learn of a lost connection; the others resolve.
const REJECT_ON_LOST_CONNECTION = new Set([
  'send_message',
  'set_config_snapshot',
  'permission_mode_get',
  'permission_mode_set',
  'new_chat',
  'run_understand_user',
  'cancel_understand_user',
]);

// Configuration is applied again at the next synchronisation with a ready Gateway.
const SETTLE_WHEN_NOT_READY = new Set(['set_config', 'set_config_batch', 'switch_model']);

export function failureMessage(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message;
  }
  try {
    return JSON.stringify(failure) ?? String(failure);
  } catch {
    return String(failure);
  }
}

function isRetryableSend(failure: unknown): boolean {
  if (!failure || typeof failure !== 'object') return false;
  const { retryable, code } = failure as { retryable?: unknown; code?: unknown };
  return retryable === true && typeof code === 'string' && code.startsWith('runtime-gateway.send.');
}

function isDisabledFeature(command: string, message: string): boolean {
  return (
    command === 'get_worktree_status' &&
    (message.includes('getworktreestatus is disabled') ||
      message.includes('git worktree status is disabled until a gateway git/worktree plan is implemented'))
  );
}

// --- lost connection ---

type LostConnectionHandler = (message: string) => void;
const LOST_CONNECTION_HANDLERS = new Set<LostConnectionHandler>();
let LAST_LOST_CONNECTION = Number.NEGATIVE_INFINITY;
let LOST_CONNECTION_LOGGED = false;

onGatewayResynchronised(() => {
  LOST_CONNECTION_LOGGED = false;
});

// Views that hold running work (streams, computer-use turns, pending
// requests) end it here when the native side or the Gateway went away.
export function onConnectionLost(handler: LostConnectionHandler): () => void {
  LOST_CONNECTION_HANDLERS.add(handler);
  return () => LOST_CONNECTION_HANDLERS.delete(handler);
}

function handleLostConnection(): void {
  const now = Date.now();
  if (now - LAST_LOST_CONNECTION < LOST_CONNECTION_INTERVAL_MS) return;
  LAST_LOST_CONNECTION = now;
  const message = translate(currentLanguage(), 'connection.lost');
  for (const handler of Array.from(LOST_CONNECTION_HANDLERS)) {
    try {
      handler(message);
    } catch (error) {
      log.error('relay.lost_connection_handler_failed', 'A lost-connection handler failed', { error });
    }
  }
}

// --- waiting for readiness ---

type WaitOutcome = { ready: true } | { ready: false; error?: string };
let SHARED_WAIT: Promise<WaitOutcome> | null = null;

async function diagnosticsReady(): Promise<boolean> {
  try {
    const answer = (await invokeDirect('get_gateway_diagnostics', {})) as { status?: unknown } | null;
    const ready = typeof answer?.status === 'string' && answer.status.trim().toLowerCase() === 'ready';
    if (ready) noteGatewayReady();
    return ready;
  } catch {
    return false;
  }
}

function restartFailedMessage(payload: unknown): string {
  const base = 'local Gateway restart failed while waiting for command channel readiness';
  const reason = (payload as { reason?: unknown } | null)?.reason;
  if (typeof reason !== 'string') return base;
  const text = reason.replace(/\r\n|\r|\n/g, ' ').trim().slice(0, 240);
  return text ? `${base}: ${text}` : base;
}

function sharedWait(): Promise<WaitOutcome> {
  SHARED_WAIT ??= new Promise<WaitOutcome>((resolve) => {
    let settled = false;
    let stops: Unlisten[] = [];
    const finish = (outcome: WaitOutcome) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      SHARED_WAIT = null;
      for (const stop of stops) void stop().catch(() => {});
      resolve(outcome);
    };
    const timer = setTimeout(() => finish({ ready: false }), READINESS_WAIT_MS);
    Promise.all([
      listen('gateway:ready', () => finish({ ready: true })),
      listen('gateway:restartFailed', (message) => finish({ ready: false, error: restartFailedMessage(message.payload) })),
      listen('gateway:disabled', () => finish({ ready: false, error: 'local Gateway runtime is disabled' })),
    ])
      .then(async (unlisten) => {
        stops = unlisten;
        if (settled) {
          for (const stop of unlisten) void stop().catch(() => {});
          return;
        }
        // a readiness that came between the first question and the subscription
        if (await diagnosticsReady()) finish({ ready: true });
      })
      .catch(() => {});
  });
  return SHARED_WAIT;
}

export async function waitForReadiness(command: string): Promise<void> {
  if (await diagnosticsReady()) return;
  const outcome = await sharedWait();
  if (outcome.ready) return;
  throw new Error(outcome.error ?? `local Gateway command channel is not ready after waiting to retry ${command}`);
}

// --- the path ---

let MISSING_BRIDGE_WARNED = false;

export async function relay(command: string, args: Record<string, unknown>): Promise<unknown> {
  if (!pageBridge()) {
    if (!MISSING_BRIDGE_WARNED) {
      MISSING_BRIDGE_WARNED = true;
      log.warn('relay.bridge_unavailable', 'The desktop bridge is unavailable; relayed commands resolve with nothing', {
        command,
      });
    }
    return undefined;
  }

  try {
    return await invokeDirect(command, args);
  } catch (failure) {
    const message = failureMessage(failure).toLowerCase();

    if (isDisabledFeature(command, message)) {
      log.info('relay.feature_disabled', 'The Gateway has this feature disabled', { command });
      return undefined;
    }

    if (command === 'send_message' && isRetryableSend(failure)) {
      await waitForReadiness(command);
      await waitForResync(RESYNC_WAIT_MS);
      try {
        return await invokeDirect(command, args);
      } catch (again) {
        log.error('relay.replay_failed', 'Replaying the message after the Gateway restart failed', {
          command,
          error: failureMessage(again),
        });
        throw again;
      }
    }

    if (message.includes('channel closed') || message.includes('ipc channel is closed')) {
      if (LOST_CONNECTION_COMMANDS.has(command)) handleLostConnection();
      if (!LOST_CONNECTION_LOGGED) {
        LOST_CONNECTION_LOGGED = true;
        log.warn('relay.connection_lost', 'The native side or the Gateway went away', {
          command,
          error: failureMessage(failure),
        });
      }
      if (REJECT_ON_LOST_CONNECTION.has(command)) throw failure;
      return undefined;
    }

    if (message.includes('local gateway command channel is not ready')) {
      if (SETTLE_WHEN_NOT_READY.has(command)) return undefined;
      await waitForReadiness(command);
      try {
        return await invokeDirect(command, args);
      } catch (again) {
        log.error('relay.retry_failed', 'The command failed again after the Gateway became ready', {
          command,
          error: failureMessage(again),
        });
        throw again;
      }
    }

    log.error('relay.command_failed', 'A relayed command failed', { command, error: failureMessage(failure) });
    throw failure;
  }
}
