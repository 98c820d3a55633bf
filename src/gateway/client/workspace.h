#pragma once

// Frames of the git, worktree and workspace commands. Branch names, worktree
// paths and file paths travel as given: the Gateway judges them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/client/envelope.h"

namespace gateway_client {

// "requireClean" is written only when true.
nlohmann::json build_create_branch_frame(std::string const& branch_name, std::optional<std::string> const& root_path,
    std::optional<std::string> const& work_dir, bool require_clean, std::string_view command_id);

nlohmann::json build_switch_branch_frame(std::string const& branch_name, std::optional<std::string> const& root_path,
    std::optional<std::string> const& work_dir, std::string_view command_id);

nlohmann::json build_init_git_repo_frame(std::optional<std::string> const& root_path,
    std::optional<std::string> const& work_dir, std::string_view command_id);

nlohmann::json build_create_worktree_frame(std::optional<std::string> const& repo_root,
    std::optional<std::string> const& project_root, std::optional<std::string> const& work_dir,
    std::optional<std::string> const& base_ref, std::optional<std::string> const& name, std::string_view command_id);

// "force" is written only when true.
nlohmann::json build_delete_worktree_frame(std::string const& worktree_path, std::optional<std::string> const& repo_root,
    std::optional<std::string> const& project_root, std::optional<std::string> const& work_dir, bool force,
    std::string_view command_id);

// Session id, then work directory, required.
FrameResult build_worktree_ensure_frame(std::optional<std::string> const& session_id,
    std::optional<std::string> const& work_dir, std::optional<std::string> const& project_root,
    std::optional<std::string> const& title, std::optional<std::string> const& base_ref,
    std::optional<std::string> const& branch_mode, std::optional<std::string> const& branch_name,
    std::optional<std::string> const& base_branch, std::optional<std::string> const& branch_prefix,
    std::optional<std::string> const& worktree_prefix, std::string_view command_id);

// "discardChanges" is always written.
FrameResult build_worktree_discard_frame(std::optional<std::string> const& session_id, bool discard_changes,
    std::string_view command_id);

// "git.merge_worktree" and "git.worktree_status": only a required session id,
// refused under the caller's label.
FrameResult build_git_worktree_frame(std::string_view name, std::string_view label,
    std::optional<std::string> const& session_id, std::string_view command_id);

// "knownDeleted" is written only when true.
nlohmann::json build_workspace_probe_frame(std::optional<std::string> const& root_path,
    std::optional<std::string> const& work_dir, bool known_deleted, std::string_view command_id);

nlohmann::json build_workspace_git_diff_frame(std::optional<std::string> const& root_path,
    std::string const& file_path, std::string_view command_id);

// "git.scan_repo_inventory" when `inventory`, else "git.scan_workspace_repos".
// Blank exclude entries are dropped; the others are sent untrimmed.
nlohmann::json build_scan_workspace_repos_frame(std::optional<std::string> const& workspace_root,
    std::optional<std::string> const& work_dir, std::optional<std::uint32_t> max_depth,
    std::optional<std::vector<std::string>> const& exclude, bool inventory, std::string_view command_id);

} // namespace gateway_client
