// The Gateway-relay path: every command that the native side hands on to the
// Gateway goes through `relay`, which decides how the page rides out a
// Gateway that is starting, restarting, disabled or gone.
import { invokeDirect } from './page-bridge';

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

export function relay(command: string, args: Record<string, unknown>): Promise<unknown> {
  return invokeDirect(command, args);
}
