/*
 * Builds the list of choices for opening a path and later carries out one of them by its id.
 * open_with_options_for_path merges the parsed output of a listing command with a table of known
 * applications, passes each choice through push_open_with_option to drop duplicates, and adds the
 * reveal last. An application's id holds what is needed to launch it, a bundle identifier or an
 * encoded path behind a prefix. open_path_with builds the list again and accepts an id only if it
 * is there, so nothing is remembered between the two calls.
 */
#include "open_paths/base64url.h"
#include "open_paths/command_lines.h"
#include "open_paths/open_paths.h"
#include "open_paths/text.h"

#include "base/string_utils.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <ranges>

namespace open_paths {

namespace {

// Applications offered for their extensions whenever they are installed,
// whether or not the system lists them for the file.
struct KnownApplication {
    // Used both to test whether the application is installed and to make its id and label.
    std::string_view path;
    std::string_view extensions; // lower case, separated by spaces
};

// The order here is the order in which these are offered. The count in the type must follow the
// rows: too many do not compile, and too few leave empty entries at the end.
constexpr std::array<KnownApplication, 14> KNOWN_APPLICATIONS = { {
    { "/Applications/Keynote.app", "ppt pptx" },
    { "/Applications/Microsoft PowerPoint.app", "ppt pptx" },
    { "/Applications/Pages.app", "doc docx pages" },
    { "/Applications/Microsoft Word.app", "doc docx" },
    { "/Applications/Numbers.app", "csv numbers xls xlsx" },
    { "/Applications/Microsoft Excel.app", "csv xls xlsx" },
    { "/System/Applications/Preview.app", "bmp gif heic jpeg jpg pdf png webp" },
    { "/Applications/Adobe Acrobat.app", "pdf" },
    { WPS_OFFICE_APP_PATH, "csv doc docx pdf ppt pptx xls xlsx" },
    { LIBREOFFICE_APP_PATH, "csv doc docx ppt pptx xls xlsx" },
    { "/System/Applications/TextEdit.app", "css html js json md py rs ts txt" },
    { "/Applications/Visual Studio Code.app", "css go html java js json jsx md py rs ts tsx txt" },
    { "/Applications/Google Chrome.app", "html htm pdf" },
    { "/Applications/Microsoft Edge.app", "html htm pdf" },
} };

// Compares whole words, so "doc" does not match an application that lists only "docx". The
// extension must already be lower case.
bool handles(KnownApplication const& app, std::string_view extension)
{
    for (auto const word : std::views::split(app.extensions, ' ')) {
        if (std::string_view(word.begin(), word.end()) == extension)
            return true;
    }
    return false;
}

// The row with this name states the path of the default application and is not itself a choice.
constexpr std::string_view DEFAULT_ROW_NAME = "__DEFAULT__";

// The name and the bundle identifier may be empty. parse_listing keeps no row without a path, so
// the path can stand in for either.
struct ListedApplication {
    std::string name;
    std::string bundle_id;
    std::string path;
};

// Both members are empty when the listing fails. The default path is also empty when the output
// has no default row.
struct Listing {
    std::string default_path;
    std::vector<ListedApplication> rows;
};

std::string trimmed(std::string_view text)
{
    return std::string(string_utils::trim(text));
}

// Name, bundle identifier and path, cut at the first two tabs.
Listing parse_listing(std::string_view output)
{
    Listing listing;
    // The views below point into this string, so it must outlive the loop. The rows hold copies.
    std::string const text = string_utils::lossy_utf8(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        // A last line without a newline is still parsed: the missing position makes substr take
        // all that is left.
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        std::array<std::string_view, 3> fields;
        // Without a tab the remaining fields come out empty, so "Name\tid" has no path and is
        // dropped below. Tabs after the second stay in the path.
        for (std::size_t i = 0; i < 2; ++i) {
            auto const tab = line.find('\t');
            fields[i] = line.substr(0, tab);
            line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        }
        fields[2] = line;
        ListedApplication row { trimmed(fields[0]), trimmed(fields[1]), trimmed(fields[2]) };
        if (row.name == DEFAULT_ROW_NAME)
            listing.default_path = row.path;
        else if (!row.path.empty())
            listing.rows.push_back(std::move(row));
    }
    return listing;
}

// A refused operand, a command that cannot run and a failing exit status all give an empty
// listing, which is how the list of options can do without an error result.
Listing list_applications(Runner& runner, std::string_view path)
{
    if (!check_operand(path))
        return {};
    auto output = runner.run(application_listing_command(path));
    if (!output || !output->succeeded())
        return {};
    return parse_listing(output->standard_output);
}

OpenWithOption reveal_option()
{
    return { std::string(REVEAL_OPTION_ID), std::string(REVEAL_OPTION_LABEL), std::string(KIND_FOLDER), false };
}

std::expected<void, std::string> open_with_path_option(Runner& runner, std::string_view path, std::string_view encoded)
{
    auto app_path = base64url_decode(encoded);
    if (!app_path)
        return std::unexpected("invalid open-with option id: " + app_path.error());
    // Base64 can carry any bytes, so the decoded path is checked before it goes into a command
    // line.
    if (auto valid = check_utf8(*app_path); !valid)
        return std::unexpected("invalid open-with option path: " + valid.error());
    return run_macos_open(runner, open_with_application_command(*app_path, path));
}

} // namespace

void to_json(nlohmann::ordered_json& json, OpenWithOption const& option)
{
    // The ordered_json type keeps the members in the order written here.
    json = nlohmann::ordered_json {
        { "id", option.id },
        { "label", option.label },
        { "kind", option.kind },
        { "isDefault", option.isDefault },
    };
}

std::string app_label_from_path(std::string_view app_path)
{
    auto const name = last_path_component(app_path);
    auto const dot = name.rfind('.');
    // Only the last suffix is cut, so "Visual Studio Code.app" becomes "Visual Studio Code". A
    // name whose only dot comes first is kept whole.
    auto const stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    if (string_utils::is_valid_utf8(stem)) {
        if (auto label = string_utils::non_empty_string(stem))
            return *label;
    }
    return std::string(app_path);
}

// The id encodes the full path, so applications in different places get different ids even when
// their labels agree. open_with_path_option decodes it again.
OpenWithOption macos_path_open_with_option(std::string_view app_path, bool is_default)
{
    return {
        std::string(PATH_OPTION_PREFIX) + base64url_encode(app_path),
        app_label_from_path(app_path),
        std::string(KIND_APPLICATION),
        is_default,
    };
}

void push_open_with_option(std::vector<OpenWithOption>& list, OpenWithOption option)
{
    if (string_utils::trim(option.id).empty())
        return;
    // The earlier entry wins, so the order of the calls decides which one stays. An application
    // listed by bundle identifier and again by path has two different ids, and only the label
    // comparison catches it. The reveal is of another kind and is compared by id alone.
    bool const application = option.kind == KIND_APPLICATION;
    for (auto const& listed : list) {
        if (listed.id == option.id)
            return;
        if (application && listed.kind == KIND_APPLICATION && equals_ignoring_ascii_case(listed.label, option.label))
            return;
    }
    list.push_back(std::move(option));
}

std::vector<OpenWithOption> open_with_options_for_path(Runner& runner, std::string_view path)
{
    std::vector<OpenWithOption> options;
    auto const listing = list_applications(runner, path);
    for (auto const& row : listing.rows) {
        // Without a default path no choice is marked as the default.
        bool const is_default = !listing.default_path.empty() && listing.default_path == row.path;
        // Without a bundle identifier the path is the only way to name the application, so the id
        // is made from that.
        if (row.bundle_id.empty()) {
            push_open_with_option(options, macos_path_open_with_option(row.path, is_default));
            continue;
        }
        push_open_with_option(options, {
            std::string(BUNDLE_OPTION_PREFIX) + row.bundle_id,
            row.name.empty() ? app_label_from_path(row.path) : row.name,
            std::string(KIND_APPLICATION),
            is_default,
        });
    }

    // The known applications depend on the name alone, so they are offered even when the listing
    // came back empty.
    auto const extension = file_extension(path);
    if (extension && !extension->empty() && string_utils::is_valid_utf8(*extension)) {
        auto const wanted = ascii_lower(*extension);
        std::vector<OpenWithOption> known;
        for (auto const& app : KNOWN_APPLICATIONS) {
            // The extension is tested first, so the runner is asked only about applications that
            // could be offered.
            if (handles(app, wanted) && runner.application_exists(std::string(app.path)))
                push_open_with_option(known, macos_path_open_with_option(app.path, false));
        }
        // These come after the listed ones, so when labels agree the listed entry stays, along
        // with its default mark.
        for (auto& option : known)
            push_open_with_option(options, std::move(option));
    }

    push_open_with_option(options, reveal_option());
    return options;
}

std::vector<OpenWithOption> open_with_options_for_path(std::string_view path)
{
    return open_with_options_for_path(host_runner(), path);
}

std::expected<void, std::string> open_path_with(Runner& runner, std::string_view path, std::string_view option_id)
{
    // The default choice is never in the list, so it must be handled before the search. It follows
    // the rules of open_external_path, including the fallbacks for Office documents.
    if (option_id == DEFAULT_OPTION_ID)
        return open_external_path(runner, path);
    if (auto checked = check_operand(path); !checked)
        return checked;
    std::error_code ignored;
    if (!std::filesystem::exists(std::filesystem::path(path), ignored))
        return std::unexpected(missing_file_message(path));

    // The caller's id may come from an older list. Searching a new one refuses an application that
    // has since gone, and also an id that was never offered for this path.
    auto const options = open_with_options_for_path(runner, path);
    auto const chosen = std::ranges::find(options, option_id, &OpenWithOption::id);
    if (chosen == options.end())
        return std::unexpected(std::string(OPTION_NO_LONGER_AVAILABLE));

    if (chosen->kind == KIND_FOLDER || option_id == REVEAL_OPTION_ID)
        return run_macos_open(runner, reveal_command(path));
    // What follows the prefix is the identifier itself: "macos:bundle:com.example.app" passes on
    // "com.example.app".
    if (option_id.starts_with(BUNDLE_OPTION_PREFIX))
        return run_macos_open(runner, open_with_bundle_command(option_id.substr(BUNDLE_OPTION_PREFIX.size()), path));
    if (option_id.starts_with(PATH_OPTION_PREFIX))
        return open_with_path_option(runner, path, option_id.substr(PATH_OPTION_PREFIX.size()));
    // The list yields only the reveal id and the two prefixes handled above, so a new kind of id
    // needs its own branch before this line.
    return std::unexpected(std::string(UNSUPPORTED_OPTION));
}

std::expected<void, std::string> open_path_with(std::string_view path, std::string_view option_id)
{
    return open_path_with(host_runner(), path, option_id);
}

} // namespace open_paths
