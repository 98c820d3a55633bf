#pragma once

// Hands files, folders and URLs to other programs: the default handler, a
// chosen application from the open-with list, or a reveal in the folder.
// Everything runs through a Runner (runner.h); the overloads without one use
// the host's. The operations keep no state, block the calling thread while a
// waited command runs and never log: their errors are plain texts for the
// caller.

#include "open_paths/runner.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace open_paths {

inline constexpr std::string_view KIND_APPLICATION = "application";
inline constexpr std::string_view KIND_FOLDER = "folder";
inline constexpr std::string_view REVEAL_OPTION_ID = "reveal";
inline constexpr std::string_view REVEAL_OPTION_LABEL = "Open in folder";
// Accepted by open_path_with, never listed.
inline constexpr std::string_view DEFAULT_OPTION_ID = "default";
inline constexpr std::string_view BUNDLE_OPTION_PREFIX = "macos:bundle:";
// Followed by the application path's bytes in URL-safe Base64, unpadded.
inline constexpr std::string_view PATH_OPTION_PREFIX = "macos:path:";

inline constexpr std::string_view LIBREOFFICE_APP_PATH = "/Applications/LibreOffice.app";
inline constexpr std::string_view WPS_OFFICE_APP_PATH = "/Applications/wpsoffice.app";

inline constexpr std::string_view OPTION_NO_LONGER_AVAILABLE = "open-with option is no longer available";
inline constexpr std::string_view UNSUPPORTED_OPTION = "unsupported open-with option";
inline constexpr std::string_view OFFICE_REVEAL_FAILED = "failed to open Office document and failed to reveal it in Finder: ";

// One choice of the open-with list.
struct OpenWithOption {
    std::string id;
    std::string label;
    std::string kind; // KIND_APPLICATION or KIND_FOLDER
    bool isDefault = false;

    bool operator==(OpenWithOption const&) const = default;
};

// {"id", "label", "kind", "isDefault"} in that order.
void to_json(nlohmann::ordered_json& json, OpenWithOption const& option);

// Opens a path or URL with the default handler. A path that does not exist
// fails at once (missing_file_message) and starts nothing. An Office document
// whose default opening fails is tried with LibreOffice, then WPS Office, then
// revealed; everything else is started without waiting, and fails only when
// the opener cannot be started.
std::expected<void, std::string> open_external_path(Runner& runner, std::string_view target);
std::expected<void, std::string> open_external_path(std::string_view target);

// Opens a folder with the desktop's file browser and waits for the opener's
// verdict, so a desktop with no handler for folders is a failure that names
// the folder: "cannot open the folder <path>: <what the opener said>".
std::expected<void, std::string> open_folder(Runner& runner, std::string_view folder);
std::expected<void, std::string> open_folder(std::string_view folder);

// The applications that can open `path`, then the known applications for its
// extension that are installed, then the reveal choice. Never fails: a
// failing listing only makes the list shorter.
std::vector<OpenWithOption> open_with_options_for_path(Runner& runner, std::string_view path);
std::vector<OpenWithOption> open_with_options_for_path(std::string_view path);

// Opens `path` with the choice `option_id`, which must be offered for it now
// (the list is computed afresh), or with DEFAULT_OPTION_ID. A path that does
// not exist fails before anything runs.
std::expected<void, std::string> open_path_with(Runner& runner, std::string_view path, std::string_view option_id);
std::expected<void, std::string> open_path_with(std::string_view path, std::string_view option_id);

// Runs an `open` command line (command_lines.h) and waits for it. The error
// is the child's standard error, else its standard output (both trimmed),
// else "open exited with status <status>"; or the system's text when it
// cannot be run.
std::expected<void, std::string> run_macos_open(Runner& runner, std::vector<std::string> const& argv);

// The trimmed file stem of the application path, or the whole path when
// that is empty or not UTF-8.
std::string app_label_from_path(std::string_view app_path);

// The "macos:path:" choice for an application path.
OpenWithOption macos_path_open_with_option(std::string_view app_path, bool is_default);

// Appends `option` unless its id is blank or already listed, or it is an
// application whose label an application in the list has already (ASCII
// letters compared without case).
void push_open_with_option(std::vector<OpenWithOption>& list, OpenWithOption option);

// "The file <path> does not exist.", as `open` words it.
std::string missing_file_message(std::string_view path);

// The text after the last dot of the last path component; none when the
// component has no dot or is a dot file without another dot.
std::optional<std::string> file_extension(std::string_view path);

} // namespace open_paths
