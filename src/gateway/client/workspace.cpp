/*
 * Builds the JSON frames of the git, worktree and workspace commands. Each builder fills a params
 * object and passes it with a method name and the command id to support::untraced_frame. Builders
 * with required texts first run them through normalize_required_string and return its error before
 * any params exist; the others return plain JSON and have no way to refuse. Optional texts go
 * through insert_optional_string, which leaves the key out when the value is absent or blank. No
 * state is kept between calls.
 */
#include "gateway/client/workspace.h"

#include "gateway/client/builder_support.h"

namespace gateway_client {

namespace {

} // namespace

// The branch name is written untouched, even when empty: " feat/x " keeps its spaces, whereas a
// work directory of " /w " is sent as "/w".
nlohmann::json build_create_branch_frame(std::string const& branch_name, std::optional<std::string> const& root_path,
    std::optional<std::string> const& work_dir, bool require_clean, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["branchName"] = branch_name;
    insert_optional_string(params, "rootPath", root_path);
    insert_optional_string(params, "workDir", work_dir);
    // A missing key stands for false, so the frame carries the flag only when it is set.
    if (require_clean)
        params["requireClean"] = true;
    return support::untraced_frame("git.create_branch", std::move(params), command_id);
}

// Same fields as the create frame but with no clean-tree option, so a caller cannot ask for that
// check here.
nlohmann::json build_switch_branch_frame(std::string const& branch_name, std::optional<std::string> const& root_path,
    std::optional<std::string> const& work_dir, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["branchName"] = branch_name;
    insert_optional_string(params, "rootPath", root_path);
    insert_optional_string(params, "workDir", work_dir);
    return support::untraced_frame("git.switch_branch", std::move(params), command_id);
}

nlohmann::json build_init_git_repo_frame(std::optional<std::string> const& root_path,
    std::optional<std::string> const& work_dir, std::string_view command_id)
{
    // Starts as an explicit object because a default-constructed json is null: with both paths
    // blank the params must still be {}.
    auto params = nlohmann::json::object();
    insert_optional_string(params, "rootPath", root_path);
    insert_optional_string(params, "workDir", work_dir);
    return support::untraced_frame("git.init_repo", std::move(params), command_id);
}

// Nothing is required here, so any mix of the five texts gives a frame. A blank work directory
// simply loses its key.
nlohmann::json build_create_worktree_frame(std::optional<std::string> const& repo_root,
    std::optional<std::string> const& project_root, std::optional<std::string> const& work_dir,
    std::optional<std::string> const& base_ref, std::optional<std::string> const& name, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    insert_optional_string(params, "repoRoot", repo_root);
    insert_optional_string(params, "projectRoot", project_root);
    insert_optional_string(params, "workDir", work_dir);
    insert_optional_string(params, "baseRef", base_ref);
    insert_optional_string(params, "name", name);
    return support::untraced_frame("git.create_worktree", std::move(params), command_id);
}

// Only the worktree path is mandatory and it travels verbatim, so " /wt " stays padded; the three
// directories beside it are trimmed or left out.
nlohmann::json build_delete_worktree_frame(std::string const& worktree_path, std::optional<std::string> const& repo_root,
    std::optional<std::string> const& project_root, std::optional<std::string> const& work_dir, bool force,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["worktreePath"] = worktree_path;
    insert_optional_string(params, "repoRoot", repo_root);
    insert_optional_string(params, "projectRoot", project_root);
    insert_optional_string(params, "workDir", work_dir);
    if (force)
        params["force"] = true;
    return support::untraced_frame("git.delete_worktree", std::move(params), command_id);
}

// Ten neighbouring parameters share one type, so the compiler will not notice two swapped
// arguments; keep the order in step with the header and the callers. Branch mode is not checked
// against a list of values.
FrameResult build_worktree_ensure_frame(std::optional<std::string> const& session_id,
    std::optional<std::string> const& work_dir, std::optional<std::string> const& project_root,
    std::optional<std::string> const& title, std::optional<std::string> const& base_ref,
    std::optional<std::string> const& branch_mode, std::optional<std::string> const& branch_name,
    std::optional<std::string> const& base_branch, std::optional<std::string> const& branch_prefix,
    std::optional<std::string> const& worktree_prefix, std::string_view command_id)
{
    // Checked before the work directory, so when both are blank the error names the session id.
    // The label passed here becomes the start of that message.
    auto id = normalize_required_string("git.ensure_worktree sessionId", session_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto dir = normalize_required_string("git.ensure_worktree workDir", work_dir);
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    auto params = nlohmann::json::object();
    // Sends the normalised text, not the caller's original: " s " goes out as "s".
    params["sessionId"] = std::move(*id);
    params["workDir"] = std::move(*dir);
    insert_optional_string(params, "projectRoot", project_root);
    insert_optional_string(params, "title", title);
    insert_optional_string(params, "baseRef", base_ref);
    insert_optional_string(params, "branchMode", branch_mode);
    insert_optional_string(params, "branchName", branch_name);
    insert_optional_string(params, "baseBranch", base_branch);
    insert_optional_string(params, "branchPrefix", branch_prefix);
    insert_optional_string(params, "worktreePrefix", worktree_prefix);
    return support::untraced_frame("git.ensure_worktree", std::move(params), command_id);
}

FrameResult build_worktree_discard_frame(std::optional<std::string> const& session_id, bool discard_changes,
    std::string_view command_id)
{
    auto id = normalize_required_string("git.discard_worktree sessionId", session_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto params = nlohmann::json::object();
    params["sessionId"] = std::move(*id);
    // Written for false as well, unlike the flags of the other builders, so the frame always
    // states the choice.
    params["discardChanges"] = discard_changes;
    return support::untraced_frame("git.discard_worktree", std::move(params), command_id);
}

// Serves several methods that need only a session id. The label appears only in the error, and
// nothing ties it to the name, so the caller must pass a matching pair.
FrameResult build_git_worktree_frame(std::string_view name, std::string_view label,
    std::optional<std::string> const& session_id, std::string_view command_id)
{
    auto id = normalize_required_string(label, session_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto params = nlohmann::json::object();
    params["sessionId"] = std::move(*id);
    return support::untraced_frame(name, std::move(params), command_id);
}

nlohmann::json build_workspace_probe_frame(std::optional<std::string> const& root_path,
    std::optional<std::string> const& work_dir, bool known_deleted, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    insert_optional_string(params, "rootPath", root_path);
    insert_optional_string(params, "workDir", work_dir);
    if (known_deleted)
        params["knownDeleted"] = true;
    return support::untraced_frame("git.probe_workspace", std::move(params), command_id);
}

// The file path is written even when empty and keeps its spaces; only the root may be missing.
nlohmann::json build_workspace_git_diff_frame(std::optional<std::string> const& root_path,
    std::string const& file_path, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    insert_optional_string(params, "rootPath", root_path);
    params["filePath"] = file_path;
    return support::untraced_frame("git.workspace_diff", std::move(params), command_id);
}

nlohmann::json build_scan_workspace_repos_frame(std::optional<std::string> const& workspace_root,
    std::optional<std::string> const& work_dir, std::optional<std::uint32_t> max_depth,
    std::optional<std::vector<std::string>> const& exclude, bool inventory, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    insert_optional_string(params, "workspaceRoot", workspace_root);
    insert_optional_string(params, "workDir", work_dir);
    // Absence is told by the optional, not by the value, so a depth of 0 is still sent as
    // "maxDepth":0.
    support::insert_optional_number(params, "maxDepth", max_depth);
    if (exclude) {
        // Drops blank entries but does not trim the rest: " node_modules ", "  ", "" and ".git"
        // leave " node_modules " and ".git". If nothing remains, the key is omitted instead of
        // sending an empty list.
        auto entries = support::non_blank_string_list(*exclude);
        if (!entries.empty())
            params["exclude"] = std::move(entries);
    }
    // The flag changes only the method name; the params are the same for both scans.
    return support::untraced_frame(inventory ? "git.scan_repo_inventory" : "git.scan_workspace_repos", std::move(params), command_id);
}

} // namespace gateway_client
