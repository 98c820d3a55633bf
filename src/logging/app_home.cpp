/*
 * Works out where the application keeps its data for the current user. The build's two settings
 * are parsed into an edition and an environment, which choose a directory name once per process,
 * while the home directory is looked up again on each call. The log and config paths are built on
 * the joined result, and a missing home passes through them as an absent value. The user database
 * lookup stands apart and does not feed these paths.
 */
#include "logging/app_home.h"

#include "base/string_utils.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#ifndef ORVEX_BUILD_EDITION
// Used when the build defines no edition. A build that does must define it as a quoted string,
// since it is passed as text to the parser below.
#    define ORVEX_BUILD_EDITION "enterprise"
#endif
#ifndef ORVEX_BUILD_ENVIRONMENT
#    define ORVEX_BUILD_ENVIRONMENT "prod"
#endif

namespace logging {

namespace {

// Copies the value, because a later change to the environment may overwrite the storage getenv
// points to. A variable that is set but empty still counts as usable.
std::optional<std::string> usable_env(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !string_utils::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

} // namespace

// Text that matches none of the listed words falls to Personal: " Biz " becomes "biz" and gives
// Enterprise, while "enterprise_edition" gives Personal.
Edition edition_from_setting(std::string_view setting)
{
    std::string value = string_utils::ascii_lower(string_utils::trim(setting));
    for (char& c : value) {
        if (c == '_')
            c = '-';
    }
    if (value == "enterprise" || value == "business" || value == "biz")
        return Edition::Enterprise;
    return Edition::Personal;
}

// The fallback is the opposite of an empty setting: blank means production, but an unknown word
// such as "staging" means test, which keeps it out of the production directory.
Environment environment_from_setting(std::string_view setting)
{
    std::string value = string_utils::ascii_lower(string_utils::trim(setting));
    if (value.empty() || value == "prod" || value == "production")
        return Environment::Production;
    return Environment::Test;
}

std::string_view app_data_dir_name(Edition edition, Environment environment)
{
    bool const production = environment == Environment::Production;
    if (edition == Edition::Enterprise)
        return production ? ".orvex-enterprise" : ".orvex-enterprise-test";
    return production ? ".orvex" : ".orvex-test";
}

std::string_view app_data_dir_name()
{
    // Computed on the first call and kept. The view points to a string literal, so it stays valid
    // for the life of the process.
    static std::string_view const name = app_data_dir_name(
        edition_from_setting(ORVEX_BUILD_EDITION), environment_from_setting(ORVEX_BUILD_ENVIRONMENT));
    return name;
}

std::optional<std::filesystem::path> home_dir()
{
    if (auto home = usable_env("HOME"))
        return std::filesystem::path(*home);
    if (auto profile = usable_env("USERPROFILE"))
        return std::filesystem::path(*profile);
    return std::nullopt;
}

std::optional<std::filesystem::path> user_database_home_dir()
{
    // sysconf gives -1 when the system states no size, and 16384 bytes are used then.
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384, '\0');
    struct passwd entry;
    struct passwd* found = nullptr;
    // A zero return with a null result means that the user has no entry, so both are checked. A
    // buffer that is too small also ends as absent, with no second try.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir
        || !*found->pw_dir)
        return std::nullopt;
    // The path copies the text, which lives in the local buffer and is gone after the return.
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> app_home_dir()
{
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    // An empty HOME leaves the bare name, relative to the working directory.
    return home->empty() ? std::filesystem::path(app_data_dir_name()) : *home / app_data_dir_name();
}

std::optional<std::filesystem::path> logs_dir()
{
    auto home = app_home_dir();
    if (!home)
        return std::nullopt;
    return *home / "logs";
}

std::optional<std::filesystem::path> log_config_path()
{
    auto home = app_home_dir();
    if (!home)
        return std::nullopt;
    return *home / "config.json";
}

} // namespace logging
