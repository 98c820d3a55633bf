/*
 * Clock and file system helpers for template operations. The wall clock and file times pass
 * through one saturating conversion, and ids given by callers or read from disk pass through one
 * character check, so the same rules hold for both sources. The tree copy works recursively: it
 * creates a target directory, then fills it, asking about cancellation before each entry.
 */
#include "template_package_broker/store/store_primitives.h"

#include "fs/regular_file.h"
#include "template_package_broker/store/execution_cancel.h"

#include <nlohmann/json.hpp>

#include <time.h>

#include <limits>

namespace template_package_broker {

namespace {

bool is_plain_id(std::string_view text)
{
    if (text.empty() || text.size() > 128)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

std::uint64_t millis_of(std::uint64_t seconds, std::uint64_t nanos)
{
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // Tests the bound before multiplying, so the sum cannot wrap. With 987'654'321 ns the addend
    // is 987, and 1'700'000'000 s gives 1'700'000'000'987.
    if (seconds > (MAX - nanos / 1'000'000) / 1'000)
        return MAX;
    return seconds * 1'000 + nanos / 1'000'000;
}

Result<void> make_directories(file_io::Fs& fs, std::filesystem::path const& dir)
{
    // stat follows links, so a link to a directory counts as one. A regular file in the way ends
    // the recursion with STAGE_FAILED.
    if (auto st = fs.stat(dir))
        return S_ISDIR(st->st_mode) ? Result<void> {} : fail(STAGE_FAILED);
    auto const parent = dir.parent_path();
    // The root is its own parent and a bare relative name has an empty one, so both checks are
    // needed to stop the recursion.
    if (!parent.empty() && parent != dir)
        TRY(make_directories(fs, parent));
    auto made = fs.mkdir(dir, 0777);
    if (made)
        return {};
    // Another creator may have won the race; a directory is all that counts.
    if (made.error().code == file_io::EXISTS)
        if (auto st = fs.stat(dir); st && S_ISDIR(st->st_mode))
            return {};
    return fail(STAGE_FAILED);
}

} // namespace

bool valid_snapshot_id(std::string_view text) { return is_plain_id(text); }

std::uint64_t now_ms()
{
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0)
        return 0;
    return millis_of(static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint64_t>(now.tv_nsec));
}

Result<std::uint64_t> file_modified_ms(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto st = fs.stat(path);
    if (!st || st->st_mtim.tv_sec < 0)
        return fail(INSTALL_CONFLICT);
    return millis_of(static_cast<std::uint64_t>(st->st_mtim.tv_sec), static_cast<std::uint64_t>(st->st_mtim.tv_nsec));
}

Result<void> copy_tree(file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& target)
{
    TRY(execution_cancel::check());
    // Runs after the cancel check, so a cancelled call creates nothing, but before the listing, so
    // a missing source still leaves the target directory behind.
    TRY(make_directories(fs, target));
    auto names = fs.list_dir(source);
    if (!names)
        return fail(STAGE_FAILED);
    for (auto const& name : *names) {
        TRY(execution_cancel::check());
        // lstat reports the link itself; stat would report its destination and let the copy follow
        // it.
        auto st = fs.lstat(source / name);
        if (!st)
            return fail(STAGE_FAILED);
        if (S_ISDIR(st->st_mode))
            TRY(copy_tree(fs, source / name, target / name));
        else if (S_ISREG(st->st_mode))
            TRY(execution_cancel::copy_file(fs, source / name, target / name));
        else
            return fail(SYMLINK_FORBIDDEN);
    }
    return {};
}

Result<void> sync_install_parent(file_io::Fs& fs, std::filesystem::path const& dir)
{
    if (!fs.sync_dir(dir))
        return fail(STAGE_FAILED);
    return {};
}

Result<std::string> native_instance_id(file_io::Fs& fs, std::filesystem::path const& template_dir)
{
    auto const path = template_dir / "template-instance.json";
    auto content = file_io::read_regular(fs, path, 4'096, file_io::FinalLink::Refuse);
    if (!content)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
    // the next check.
    auto const record = nlohmann::json::parse(*content, nullptr, false);
    if (!record.is_object())
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    auto const id = record.find("template_instance_id");
    // The type test must come before get_ref, which throws on a non-string.
    if (id == record.end() || !id->is_string() || !is_plain_id(id->get_ref<std::string const&>()))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    return id->get<std::string>();
}

} // namespace template_package_broker
