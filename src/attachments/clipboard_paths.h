#pragma once

// The existing files the system clipboard carries (copied in a file manager
// or another application), as paths for the composer. Never fails: what
// cannot be read as an existing path is skipped.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace attachments {

// The local path of a "file:" URL (any case), its percent escapes decoded;
// none for another scheme, a host other than "localhost" or an unparsable
// text.
std::optional<std::string> file_url_path(std::string_view url);

// Appends the existing paths of one clipboard text, a candidate a line:
// "file:" lines as URLs, any other line as it stands (relative to the
// working directory), each text listed once.
void push_clipboard_file_path(std::string_view text, std::vector<std::string>& list);

// In the clipboard's order: the file URL entries, the copied-file names,
// then its texts.
std::vector<std::string> clipboard_file_paths(std::span<std::string const> file_urls,
    std::span<std::string const> file_names, std::span<std::string const> texts);

} // namespace attachments
