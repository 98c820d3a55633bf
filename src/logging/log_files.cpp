/*
 * Appends blocks of log lines to files in the logs directory, starting new files as they fill and
 * deleting old ones. A write takes the write lock, collects the held lines, lists the directory,
 * chooses a target, prunes and then appends, in that order. Holding lines only adds to a store in
 * memory with its own lock, which the next write empties. File names carry the state between
 * writes: the listing is parsed and sorted afresh, and its last entry is the candidate for the
 * next block. Errors come back as text, except during pruning, which skips them.
 */
#include "logging/log_files.h"

#include "base/string_utils.h"
#include "fs/create_directories.h"
#include "logging/app_home.h"
#include "logging/log_time.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logging {

// When both locks are needed, this one is taken before the held store's lock; the reverse order
// could deadlock. Holding lines takes only the store's lock, so it does not wait for file writes.
std::mutex LOG_WRITE_LOCK;

namespace {

// Beyond this, lines are not held but written by their caller.
constexpr std::size_t MAX_HELD_LOG_BYTES = 2'097'152;

// Never destroyed: the writer thread and the exit hook may still take held
// lines while statics go.
struct HeldStore {
    std::mutex lock;
    std::string lines;
};

HeldStore& held_store()
{
    static HeldStore* const store = new HeldStore();
    return *store;
}

std::string take_held_lines()
{
    HeldStore& held = held_store();
    std::lock_guard guard(held.lock);
    // Taking and emptying happen under one lock, so no line is written twice or missed, and the
    // next hold reports First again.
    return std::exchange(held.lines, {});
}

// Only a snapshot: another thread may add or take lines as soon as the lock is released.
bool lines_held()
{
    HeldStore& held = held_store();
    std::lock_guard guard(held.lock);
    return !held.lines.empty();
}

namespace fs = std::filesystem;

// Unlike std::isdigit, this comparison is defined for negative char values, which bytes of a file
// name can have.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// dddd-dd-dd-dd-dd
bool has_time_shape(std::string_view text)
{
    if (text.size() != 16)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The hyphen places of "2026-12-14-14-31". Only the shape counts, so "9999-99-99-99-99"
        // passes too.
        bool const hyphen = i == 4 || i == 7 || i == 10 || i == 13;
        if (hyphen ? text[i] != '-' : !is_digit(text[i]))
            return false;
    }
    return true;
}

// UTC±hhmm_dddd-dd-dd-dd-ddZ
bool has_key_shape(std::string_view text)
{
    // The length test comes first and makes the fixed offsets valid: sign at 3, four digits from
    // 4, "_" at 8, sixteen characters of time from 9 and "Z" at 25.
    return text.size() == 26 && text.starts_with("UTC") && (text[3] == '+' || text[3] == '-')
        && std::all_of(text.begin() + 4, text.begin() + 8, is_digit) && text[8] == '_'
        && has_time_shape(text.substr(9, 16)) && text[25] == 'Z';
}

std::optional<std::uint64_t> positive_number(std::string_view text)
{
    // from_chars takes no plus sign, so one is removed here. "+2" gives 2 and "010" gives 10,
    // while "++2", "0" and numbers too large for 64 bits give nothing.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

// The stem must be at least key_length long, with its key already checked. Index 0 stands for a
// name without a suffix, so a written "-0" has to be refused.
std::optional<RuntimeLogName> split_key(std::string_view stem, std::size_t key_length)
{
    if (stem.size() == key_length)
        return RuntimeLogName { std::string(stem), 0 };
    if (stem[key_length] != '-')
        return std::nullopt;
    auto index = positive_number(stem.substr(key_length + 1));
    if (!index)
        return std::nullopt;
    return RuntimeLogName { std::string(stem.substr(0, key_length)), *index };
}

std::string system_error_text(std::string_view what, fs::path const& path, std::error_code error)
{
    return std::string(what) + " " + path.string() + ": " + error.message();
}

// Call this before anything else that may change errno.
std::error_code last_error()
{
    return { errno, std::system_category() };
}

// The newest file while the block fits it, else a new file.
fs::path choose_target(fs::path const& directory, std::span<ParsedLogFile const> files, std::size_t block_length)
{
    if (!files.empty()) {
        struct stat info;
        if (::stat(files.back().path.c_str(), &info) == 0) {
            auto const size = static_cast<std::uint64_t>(info.st_size);
            // The first test keeps the subtraction from wrapping. A file of 5,242,000 bytes has
            // 880 left, so a block of 880 still fits and one of 881 starts a new file.
            if (size <= MAX_LOG_FILE_BYTES && block_length <= MAX_LOG_FILE_BYTES - size)
                return files.back().path;
        }
    }
    return directory / new_log_file_name(files, current_log_file_key());
}

// When lstat fails the times stay 0, which sorts the file among the oldest.
struct RetentionFile {
    fs::path path;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
};

// Deletes the oldest recognised files, never the target, until three remain.
// A failed deletion is passed over; nothing here stops the write.
void apply_retention(fs::path const& directory, fs::path const& target)
{
    auto listed = collect_parsed_log_files(directory);
    if (!listed)
        return;
    std::vector<RetentionFile> files;
    for (auto& file : *listed) {
        RetentionFile entry { .path = std::move(file.path) };
        struct stat info;
        if (::lstat(entry.path.c_str(), &info) == 0) {
            entry.modified_seconds = info.st_mtim.tv_sec;
            entry.modified_nanoseconds = info.st_mtim.tv_nsec;
        }
        files.push_back(std::move(entry));
    }
    // Equal times keep the listing's order, so the lower name is deleted first.
    std::ranges::stable_sort(files, [](RetentionFile const& a, RetentionFile const& b) {
        return std::tie(a.modified_seconds, a.modified_nanoseconds) < std::tie(b.modified_seconds, b.modified_nanoseconds);
    });
    // A target that does not exist yet is not in this listing. Four old files then shrink to three
    // and the append makes a fourth, while an existing target counts as one of the three.
    std::size_t excess = files.size() > RETAINED_LOG_FILES ? files.size() - RETAINED_LOG_FILES : 0;
    for (auto const& file : files) {
        if (excess == 0)
            break;
        if (file.path == target)
            continue;
        // Only a successful deletion counts, so after a failure the next oldest file is tried
        // instead.
        if (::unlink(file.path.c_str()) == 0)
            --excess;
    }
}

std::expected<void, std::string> append_block(fs::path const& target, std::string_view block)
{
    // Non-blocking so that a FIFO planted under the file's name fails the
    // write instead of hanging every writer on the lock.
    int const fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return std::unexpected(system_error_text("failed to open log file", target, last_error()));
    std::size_t written = 0;
    // A write may take only part of the block, so the loop goes on from the first byte not yet
    // written.
    while (written < block.size()) {
        ssize_t const n = ::write(fd, block.data() + written, block.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as an I/O error, because retrying it could loop forever. The
        // error is saved before close, which may replace errno.
        if (n <= 0) {
            auto const error = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            ::close(fd);
            return std::unexpected(system_error_text("failed to write log file", target, error));
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close. An interrupted close is not treated
    // as a lost write.
    if (::close(fd) != 0 && errno != EINTR)
        return std::unexpected(system_error_text("failed to write log file", target, last_error()));
    return {};
}

} // namespace

std::optional<RuntimeLogName> parse_runtime_log_name(std::string_view file_name)
{
    if (!file_name.ends_with(".log"))
        return std::nullopt;
    std::string_view const stem = file_name.substr(0, file_name.size() - 4);
    if (stem.size() >= 26 && has_key_shape(stem.substr(0, 26)))
        return split_key(stem, 26);
    if (stem.size() >= 16 && has_time_shape(stem.substr(0, 16)))
        return split_key(stem, 16);
    return std::nullopt;
}

std::expected<std::vector<ParsedLogFile>, std::string> collect_parsed_log_files(fs::path const& directory)
{
    // opendir rather than std::filesystem: this runs for every block, and the
    // entry types usually come with the listing, so it costs no more system
    // calls than reading the directory.
    std::vector<ParsedLogFile> files;
    DIR* const listing = ::opendir(directory.c_str());
    if (!listing) {
        if (errno == ENOENT)
            return files;
        return std::unexpected(system_error_text("failed to list log directory", directory, last_error()));
    }
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call. It is saved again before closedir can change it.
        errno = 0;
        dirent const* entry = ::readdir(listing);
        if (!entry)
            break;
        bool regular = entry->d_type == DT_REG;
        // Some file systems do not give the type with the listing. The extra call does not follow
        // links, so a symbolic link is still left out.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            regular = ::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISREG(info.st_mode);
        }
        std::string_view const name = entry->d_name;
        if (!regular || !string_utils::is_valid_utf8(name))
            continue;
        if (auto parsed = parse_runtime_log_name(name))
            files.push_back({ directory / name, std::move(parsed->key), parsed->index });
    }
    auto const error = last_error();
    ::closedir(listing);
    if (error)
        return std::unexpected(system_error_text("failed to list log directory", directory, error));
    // Indexes compare as numbers, so "-2" comes before "-10". Keys compare as bytes: legacy keys
    // start with a digit and sort before "UTC", and "+" offsets sort before "-" ones whatever
    // their dates.
    std::ranges::sort(files, [](ParsedLogFile const& a, ParsedLogFile const& b) {
        return std::tie(a.key, a.index) < std::tie(b.key, b.index);
    });
    return files;
}

std::string new_log_file_name(std::span<ParsedLogFile const> files, std::string_view key)
{
    // Empty means that no file has this key, which differs from a largest index of 0, where the
    // plain name is taken and "-1" comes next.
    std::optional<std::uint64_t> largest;
    for (auto const& file : files) {
        if (file.key == key)
            largest = std::max(largest.value_or(0), file.index);
    }
    if (!largest)
        return std::string(key) + ".log";
    // At the maximum the index stays put, since wrapping to 0 would give a name the parser
    // refuses.
    std::uint64_t const next = *largest == std::numeric_limits<std::uint64_t>::max() ? *largest : *largest + 1;
    return std::string(key) + "-" + std::to_string(next) + ".log";
}

std::expected<fs::path, std::string> create_logs_dir(file_io::Fs& files)
{
    auto directory = logs_dir();
    if (!directory)
        return std::unexpected("failed to resolve log directory");
    if (auto made = file_io::create_directories(files, *directory); !made)
        return std::unexpected("failed to create log directory " + directory->string() + ": " + made.error().message);
    return std::move(*directory);
}

HeldLines hold_log_lines(std::string_view lines)
{
    HeldStore& held = held_store();
    std::lock_guard guard(held.lock);
    // An empty store accepts lines of any size, so the limit applies only when joining. A first
    // 3,000,000 bytes are held, and whatever non-empty text follows is refused until a write takes
    // them.
    if (!held.lines.empty() && held.lines.size() + lines.size() > MAX_HELD_LOG_BYTES)
        return HeldLines::Refused;
    // Has to be read before the append, after which the store may no longer be empty.
    bool const first = held.lines.empty();
    held.lines.append(lines);
    return first ? HeldLines::First : HeldLines::Joined;
}

std::expected<void, std::string> write_serialized_logs(std::string_view given)
{
    // Leaves without waiting for the write lock or looking up the directory.
    if (given.empty() && !lines_held())
        return {};
    std::lock_guard guard(LOG_WRITE_LOCK);
    // Taken under the write lock, so held lines land before any block whose
    // writer took the lock after they were held.
    std::string joined = take_held_lines();
    if (!joined.empty())
        joined.append(given);
    std::string_view const block = joined.empty() ? given : std::string_view(joined);
    // Another writer may have taken the held lines between the first check and the lock.
    if (block.empty())
        return {};
    auto const directory = logs_dir();
    if (!directory)
        return std::unexpected("failed to resolve log directory");
    // Listing first spares a system call per block once the directory exists.
    auto files = collect_parsed_log_files(*directory);
    // A missing directory lists as empty, so this is where it gets made. After a failed listing
    // the creation is tried too, and its error is the one returned if it fails; otherwise the
    // listing error is returned below.
    if (!files || files->empty()) {
        if (auto made = create_logs_dir(file_io::default_fs()); !made)
            return std::unexpected(std::move(made).error());
    }
    if (!files)
        return std::unexpected(files.error());
    // Chosen before pruning so that the target can be spared.
    fs::path const target = choose_target(*directory, *files, block.size());
    // Listed again only when there is something to delete.
    if (files->size() > RETAINED_LOG_FILES)
        apply_retention(*directory, target);
    return append_block(target, block);
}

} // namespace logging
