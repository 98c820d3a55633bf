/*
 * Prepares the parts of a macOS upgrade that outlive the application: it composes a bash script,
 * picks the places the new bundle may go, and reads back the notice a failed run leaves. Values
 * reach the script as quoted assignments, while the JSON notice is built here ahead of time,
 * without its last value and brace, so that bash has no JSON to escape. The folder checks decide
 * by creating a file, not by reading permission bits. The functions share no state: the caller
 * passes the chosen paths back in through UpgradeScriptInputs.
 */
#include "updates/install_macos.h"

#include "base/app_bundle.h"
#include "base/string_utils.h"
#include "fs/create_directories.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace updates {

namespace {

// Escapes the value but not the name, so the name must already be a plain shell identifier.
std::string assignment(std::string_view name, std::string_view value)
{
    return std::string(name) + "=" + shell_escape(value) + "\n";
}

std::string probe_name(pid_t pid)
{
    return "~orvex_perm_test_" + std::to_string(pid) + ".tmp";
}

// Creating a real file also catches a read-only volume. With O_EXCL a leftover probe of the same
// pid counts as not writable instead of being opened.
bool probe_writable(file_io::Fs& fs, std::filesystem::path const& dir, pid_t pid)
{
    auto const probe = dir / probe_name(pid);
    auto fd = fs.open(probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (!fd)
        return false;
    (void)fs.close(*fd);
    (void)fs.unlink(probe);
    return true;
}

} // namespace

std::string shell_escape(std::string_view text)
{
    std::string out = "'";
    for (char const c : text) {
        // Bash has no escape inside single quotes, so the quoting is closed, the quote is given in
        // double quotes, and the quoting is opened again.
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    return out + "'";
}

ScriptTools macos_script_tools()
{
    return { "/usr/bin/ditto", "/usr/bin/hdiutil", "/usr/bin/open" };
}

ScriptTools helper_script_tools(std::filesystem::path const& helper)
{
    // The path is quoted on its own, so the tool's name after it stays a separate word.
    auto const program = shell_escape(helper.string());
    return { program + " ditto", program + " hdiutil", program + " open" };
}

std::string failure_notice_prefix(UpgradeScriptInputs const& inputs, std::string_view message)
{
    // The ordered type keeps the keys in the order they are set here; plain json would sort them.
    nlohmann::ordered_json notice;
    notice["message"] = message;
    notice["currentVersion"] = inputs.current_version;
    notice["expectedVersion"] = inputs.expected_version;
    notice["installerPath"] = inputs.dmg_path;
    notice["logPath"] = inputs.log_file;
    notice["targetApp"] = inputs.target_app;
    // Bytes that are not UTF-8 become the replacement character, where the default handler would
    // throw.
    auto text = notice.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Drops the closing brace, which the script's printf puts back after the time.
    text.pop_back();
    return text + ",\"createdAtMs\":";
}

std::string compose_upgrade_script(UpgradeScriptInputs const& inputs, ScriptTools const& tools)
{
    std::string script = "#!/bin/bash\nset -euo pipefail\n";
    script += "APP_PID=" + std::to_string(inputs.app_pid) + "\n";
    script += assignment("SRC_APP", inputs.source_app);
    script += assignment("DST_APP", inputs.target_app);
    script += assignment("MOUNT_POINT", inputs.mount_point);
    script += assignment("LOG_FILE", inputs.log_file);
    script += assignment("FAIL_STATUS", inputs.failure_status);
    script += assignment("DMG_PATH", inputs.dmg_path);
    script += assignment("CURRENT_VERSION", inputs.current_version);
    script += assignment("EXPECTED_VERSION", inputs.expected_version);
    // leave_notice appends 000 to the seconds from date, so 1700000000 is written as 1700000000000
    // milliseconds. Under set -e a failing mkdir, printf or detach would end the script before the
    // application is opened again, hence the || true after them. The last block is a brace group,
    // not a subshell, so the exit 1 in leave_notice ends the whole script before the new bundle
    // would be opened.
    script += "wait_for_app() {\n"
              "  for ((check = 0; check < 120; check++)); do\n"
              "    if ! kill -0 \"$APP_PID\" >/dev/null 2>&1; then\n"
              "      break\n"
              "    fi\n"
              "    sleep 1\n"
              "  done\n"
              "}\n"
              "leave_notice() {\n"
              "  /bin/mkdir -p \"$(/usr/bin/dirname \"$FAIL_STATUS\")\" || true\n"
              "  /usr/bin/printf '%s%s}\\n' \"$1\" \"$(/bin/date +%s)000\" > \"$FAIL_STATUS\" || true\n"
              "  " + tools.open + " " + shell_escape(inputs.running_app) + " || true\n"
              "  exit 1\n"
              "}\n"
              "if ! { : >> \"$LOG_FILE\"; } 2>/dev/null; then\n"
              "  wait_for_app\n"
              "  " + tools.hdiutil + " detach \"$MOUNT_POINT\" -quiet >/dev/null 2>&1 || true\n"
              "  leave_notice " + shell_escape(failure_notice_prefix(inputs, LOG_FAILED_MESSAGE)) + " >/dev/null 2>&1\n"
              "fi\n"
              "{\n"
              "  wait_for_app\n"
              "  COPY_ERR=\"\"\n"
              "  if ! " + tools.ditto + " \"$SRC_APP\" \"$DST_APP\"; then\n"
              "    COPY_ERR=" + shell_escape(COPY_FAILED_MESSAGE) + "\n"
              "  fi\n"
              "  " + tools.hdiutil + " detach \"$MOUNT_POINT\" -quiet || true\n"
              "  if [ -n \"$COPY_ERR\" ]; then\n"
              "    leave_notice " + shell_escape(failure_notice_prefix(inputs)) + "\n"
              "  fi\n"
              "  " + tools.open + " \"$DST_APP\" || true\n"
              "} >> \"$LOG_FILE\" 2>&1\n";
    return script;
}

std::optional<std::filesystem::path> find_current_app_bundle(std::optional<std::filesystem::path> const& executable)
{
    if (!executable)
        return std::nullopt;
    return base::enclosing_app_bundle(*executable);
}

std::vector<std::filesystem::path> install_target_candidates(std::filesystem::path const& current_bundle,
    std::filesystem::path const& applications, std::optional<std::filesystem::path> const& home)
{
    std::vector<std::filesystem::path> candidates;
    if (string_utils::lossy_utf8(current_bundle.string()).find(TRANSLOCATION_MARK) == std::string::npos)
        candidates.push_back(current_bundle);
    auto const name = current_bundle.filename();
    candidates.push_back(applications / name);
    if (home)
        candidates.push_back(*home / "Applications" / name);
    return candidates;
}

bool ensure_writable_parent(file_io::Fs& fs, std::filesystem::path const& candidate, pid_t pid)
{
    auto const parent = candidate.parent_path();
    // A bare name such as Orvex.app has an empty parent, and / is its own parent; neither gives a
    // folder to copy into.
    if (parent.empty() || parent == candidate)
        return false;
    if (!file_io::create_directories(fs, parent, 0777))
        return false;
    return probe_writable(fs, parent, pid);
}

std::optional<std::filesystem::path> update_failure_status_path_current(file_io::Fs& fs,
    std::optional<std::filesystem::path> const& home, std::optional<std::filesystem::path> const& temporary, pid_t pid)
{
    if (home) {
        auto const dir = *home / ".orvex";
        (void)file_io::create_directories(fs, dir, 0777);
        // The result of making the folder can be ignored, because the probe fails as well when the
        // folder is missing.
        if (probe_writable(fs, dir, pid))
            return dir / "update-failure.json";
    }
    if (!temporary)
        return std::nullopt;
    // This path is answered without a probe.
    return *temporary / "orvex-update-failure.json";
}

nlohmann::json consume_update_failure_notice(file_io::Fs& fs, std::filesystem::path const& path)
{
    // The script writes a few paths; a file far larger is not its notice
    // and is not read into memory or handed to the page.
    if (auto const found = fs.stat(path); found && S_ISREG(found->st_mode) && found->st_size > MAX_FAILURE_NOTICE_BYTES) {
        (void)fs.unlink(path);
        return nullptr;
    }
    // The text is in memory before the file is removed. Text that is not UTF-8 returns before the
    // removal.
    auto text = fs.read_file(path);
    if (!text || !string_utils::is_valid_utf8(*text))
        return nullptr;
    (void)fs.unlink(path);
    // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
    auto notice = nlohmann::json::parse(*text, nullptr, false);
    if (notice.is_discarded())
        return nullptr;
    return notice;
}

} // namespace updates
