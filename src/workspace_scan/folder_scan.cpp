/*
 * Ranks the folders directly under a set of roots by how many files of the wanted types they hold
 * and how recently those changed. scan_roots prepares the roots, scan_folders passes them one by
 * one to a Scan, and the records are then sorted, cut and written as JSON. Within a candidate only
 * its direct entries are looked at, with no descent into subfolders. One deadline, set when the
 * Scan is built, covers all roots, and running out of time still yields the records gathered so
 * far.
 */
#include "workspace_scan/folder_scan.h"

#include "base/string_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string_view>

namespace workspace_scan {

namespace {

constexpr std::int64_t DAY_MS = 86400000;
// 7 × 86,400,000 = 604,800,000 ms. The three limits are compared with file times in the same unit.
constexpr std::int64_t WITHIN_7D_MS = 7 * DAY_MS;
constexpr std::int64_t WITHIN_30D_MS = 30 * DAY_MS;
constexpr std::int64_t WITHIN_90D_MS = 90 * DAY_MS;

// Matched as whole names with case kept, so "build" is skipped and "Build" is scanned.
constexpr std::array<std::string_view, 9> SKIPPED_FOLDERS {
    ".git", "venv", "dist", ".venv", "build", "target", "Library", "__pycache__", "node_modules",
};

// Closes the directory on every early return. closedir also closes the descriptor that dirfd
// gives, so that one must not be closed separately.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

bool dot_entry(char const* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool skipped_folder(std::string_view name)
{
    return name.starts_with('.') || std::ranges::find(SKIPPED_FOLDERS, name) != SKIPPED_FOLDERS.end();
}

bool listed(std::vector<std::string> const& list, std::string_view key)
{
    // An exact comparison with a key from extension_key, so a listed extension matches only if it
    // has its period and is in lower case: ".PDF" in the list matches nothing.
    return std::ranges::find(list, key) != list.end();
}

// "." and the extension with A-Z lower-cased into `key`; false when the name
// has none (no period, or only a leading one) or it is not UTF-8.
bool extension_key(std::string_view name, std::string& key)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    // Only the last extension counts: "a.tar.GZ" gives ".gz". A name that ends in a period gives
    // "." alone.
    auto const extension = name.substr(dot + 1);
    if (!string_utils::is_valid_utf8(extension))
        return false;
    key.assign(1, '.');
    for (char c : extension)
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return true;
}

std::optional<std::int64_t> mtime_ms(struct stat const& st)
{
    if (st.st_mtim.tv_sec < 0)
        return std::nullopt;
    // 12 s and 345,000,000 ns become 12,345 ms. Times before 1970 were turned away above and count
    // as unknown.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Counts for one candidate folder. A file adds to at most one of the three recency counts, and
// `kinds` covers primary files only.
struct Tally {
    std::uint32_t primary = 0;
    std::uint32_t secondary = 0;
    std::uint32_t recent_7d = 0;
    std::uint32_t recent_30d = 0;
    std::uint32_t recent_90d = 0;
    std::optional<std::int64_t> newest;
    // Ordered, so a tie for the most frequent extension names the smallest.
    std::map<std::string, std::uint32_t> kinds;
};

// The state of one scan over all its roots. It keeps references to the input and the clocks, so
// both must outlive it.
class Scan {
public:
    Scan(ScanInput const& input, ScanClocks const& clocks)
        : m_input(input)
        , m_clocks(clocks)
        , m_deadline(clocks.monotonic() + SCAN_BUDGET)
    {
    }

    bool past_deadline() const { return m_clocks.monotonic() > m_deadline; }

    // False once the deadline stopped the scan.
    bool scan_root(std::filesystem::path const& root)
    {
        if (past_deadline())
            return false;
        OpenDir dir(::opendir(root.c_str()));
        // A root that is missing or cannot be read is passed over, and true lets the scan go on to
        // the next root.
        if (!dir)
            return true;
        int const fd = ::dirfd(dir.get());
        while (dirent* entry = ::readdir(dir.get())) {
            if (dot_entry(entry->d_name))
                continue;
            if (past_deadline())
                return false;
            std::string_view const name = entry->d_name;
            // The cheap test on the entry type comes first. Names that are not UTF-8 are dropped
            // here because they go into the record unchanged.
            if (!is_directory(fd, *entry) || !string_utils::is_valid_utf8(name) || skipped_folder(name))
                continue;
            // If time runs out inside the candidate, the deadline check on the next entry or the
            // next root ends the scan.
            scan_candidate(root, fd, name);
        }
        return true;
    }

    std::vector<FolderResult> take_records() { return std::move(m_records); }

private:
    static bool is_directory(int dir_fd, dirent const& entry)
    {
        // The type from readdir saves a stat for plain entries. Links, and entries whose file
        // system gives no type, are looked up with links followed, so a link to a folder is a
        // candidate and a dangling one is not.
        if (entry.d_type == DT_DIR)
            return true;
        if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN)
            return false;
        struct stat st { };
        return ::fstatat(dir_fd, entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }

    void scan_candidate(std::filesystem::path const& root, int root_fd, std::string_view name)
    {
        std::int64_t const now = m_clocks.wall_ms();
        if (now < 0)
            return;
        // Opened relative to the root's descriptor. The string copy supplies the closing zero byte
        // that a view does not promise.
        int const fd = ::openat(root_fd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        OpenDir dir(::fdopendir(fd));
        // fdopendir takes over the descriptor only when it succeeds; after a failure it has to be
        // closed by hand.
        if (!dir) {
            ::close(fd);
            return;
        }
        Tally tally;
        std::size_t examined = 0;
        std::string key;
        while (dirent* entry = ::readdir(dir.get())) {
            if (dot_entry(entry->d_name))
                continue;
            // Out of time ends the count but still scores what was found, while too many entries,
            // tested next, drops the folder altogether.
            if (past_deadline())
                break;
            // A folder with exactly MAX_CANDIDATE_ENTRIES entries is still scored; one more drops
            // it. Entries with unlisted extensions count towards the limit too.
            if (examined == MAX_CANDIDATE_ENTRIES)
                return;
            ++examined;
            // The name decides before the metadata is read: an entry whose
            // extension is listed nowhere is skipped whatever it is.
            if (!extension_key(entry->d_name, key))
                continue;
            // An extension in both lists counts as primary only.
            bool const primary = listed(m_input.primary_exts, key);
            if (!primary && !listed(m_input.secondary_exts, key))
                continue;
            struct stat st { };
            // Links are not followed here, so a link to a file is not counted, nor is a folder
            // named like "x.pdf".
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (primary) {
                ++tally.primary;
                ++tally.kinds[key];
            } else {
                ++tally.secondary;
            }
            count_recency(tally, st, now);
        }
        finish(root, name, tally);
    }

    static void count_recency(Tally& tally, struct stat const& st, std::int64_t now)
    {
        auto const changed = mtime_ms(st);
        if (!changed)
            return;
        // The tiers do not overlap: a file changed 3 days ago counts in the first only, and one
        // changed exactly 7 days ago falls into the second. A time in the future counts in the
        // first.
        if (*changed > now - WITHIN_7D_MS)
            ++tally.recent_7d;
        else if (*changed > now - WITHIN_30D_MS)
            ++tally.recent_30d;
        else if (*changed > now - WITHIN_90D_MS)
            ++tally.recent_90d;
        // Files older than 90 days add to no tier but can still set the newest time.
        tally.newest = std::max(tally.newest.value_or(*changed), *changed);
    }

    void finish(std::filesystem::path const& root, std::string_view name, Tally const& tally)
    {
        if (tally.primary == 0 && tally.secondary == 0)
            return;
        // Two primary files and one secondary, with one of the three changed this week, give 4 + 1
        // + 3 = 8.
        double score = 2.0 * tally.primary;
        score += tally.secondary;
        score += 3.0 * tally.recent_7d;
        score += 1.5 * tally.recent_30d;
        score += 0.3 * tally.recent_90d;
        // A single old secondary file scores 1 and is dropped, and at 1.3 so is one changed within
        // 90 days but not within 30. One primary file scores at least 2 and stays.
        if (score < 1.5)
            return;
        // Stays "mixed" only when no primary file was counted. The strict comparison below keeps
        // the first of equal counts: with .doc and .pdf at 3 each, .doc wins.
        std::string dominant = "mixed";
        std::uint32_t most = 0;
        for (auto const& [kind, count] : tally.kinds) {
            if (count > most) {
                most = count;
                dominant = kind;
            }
        }
        m_records.push_back({
            .path = string_utils::lossy_utf8((root / std::string(name)).native()),
            .name = std::string(name),
            .score = score,
            .primary_count = tally.primary,
            .secondary_count = tally.secondary,
            .dominant_type = std::move(dominant),
            .most_recent_mtime_ms = tally.newest,
            .recent_7d = tally.recent_7d,
            .recent_30d = tally.recent_30d,
            .recent_90d = tally.recent_90d,
        });
    }

    ScanInput const& m_input;
    ScanClocks const& m_clocks;
    std::chrono::steady_clock::time_point const m_deadline;
    std::vector<FolderResult> m_records;
};

std::vector<std::string> texts_at(nlohmann::json const& input, char const* key)
{
    std::vector<std::string> out;
    // A missing key or a value that is not an array gives an empty list, and items that are not
    // strings are passed over.
    if (auto it = input.find(key); it != input.end() && it->is_array())
        for (auto const& item : *it)
            if (item.is_string())
                out.push_back(item.get<std::string>());
    return out;
}

} // namespace

ScanClocks system_clocks()
{
    // The time budget runs on the steady clock, so a change of the system time does not stretch or
    // shorten it. File ages need the wall clock, because modification times are in that time.
    return {
        .monotonic = [] { return std::chrono::steady_clock::now(); },
        .wall_ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
        },
    };
}

ScanInput scan_input_from_json(nlohmann::json const& input)
{
    // Only a JSON true turns the cloud folders on; 1 or "true" reads as false.
    auto cloud = input.find("scan_cloud");
    return {
        .primary_exts = texts_at(input, "primary_exts"),
        .secondary_exts = texts_at(input, "secondary_exts"),
        .scan_cloud = cloud != input.end() && cloud->is_boolean() && cloud->get<bool>(),
    };
}

std::vector<std::filesystem::path> scan_roots(std::vector<std::filesystem::path> standard,
    std::optional<std::filesystem::path> const& home, bool scan_cloud)
{
    if (home) {
        struct stat st { };
        auto const projects = *home / "Projects";
        if (::stat(projects.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            standard.push_back(projects);
    }
    if (scan_cloud && home) {
        auto const cloud = *home / "Library" / "CloudStorage";
        // If the folder does not exist, no cloud roots are added. Each directory in it becomes a
        // root of its own.
        if (OpenDir dir { ::opendir(cloud.c_str()) }) {
            int const fd = ::dirfd(dir.get());
            while (dirent* entry = ::readdir(dir.get())) {
                struct stat st { };
                if (!dot_entry(entry->d_name) && ::fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
                    standard.push_back(cloud / entry->d_name);
            }
        }
    }
    // unique removes only neighbours, hence the sort, which also fixes the order in which roots
    // use up the time budget. Paths are compared, not the folders they lead to, so a link and its
    // target both remain.
    std::ranges::sort(standard);
    auto const repeated = std::ranges::unique(standard);
    standard.erase(repeated.begin(), repeated.end());
    return standard;
}

std::vector<FolderResult> scan_folders(std::vector<std::filesystem::path> const& roots, ScanInput const& input,
    ScanClocks const& clocks)
{
    Scan scan(input, clocks);
    for (auto const& root : roots)
        if (!scan.scan_root(root))
            break;
    auto records = scan.take_records();
    // Folders with equal scores keep the order in which they were found. The sort has to come
    // before the cut, so that the best records are the ones kept.
    std::ranges::stable_sort(records, [](FolderResult const& a, FolderResult const& b) { return a.score > b.score; });
    if (records.size() > MAX_RESULTS)
        records.resize(MAX_RESULTS);
    return records;
}

std::string folder_results_json(std::vector<FolderResult> const& results)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& record : results) {
        nlohmann::ordered_json item;
        item["path"] = record.path;
        item["name"] = record.name;
        item["score"] = record.score;
        item["primary_count"] = record.primary_count;
        item["secondary_count"] = record.secondary_count;
        item["dominant_type"] = record.dominant_type;
        item["most_recent_mtime_ms"]
            = record.most_recent_mtime_ms ? nlohmann::ordered_json(*record.most_recent_mtime_ms) : nlohmann::ordered_json(nullptr);
        item["recent_7d"] = record.recent_7d;
        item["recent_30d"] = record.recent_30d;
        item["recent_90d"] = record.recent_90d;
        out.push_back(std::move(item));
    }
    // dump throws on text that is not UTF-8. The scan's records avoid this: the path is converted
    // in finish, and names and extensions were checked before they were stored.
    return out.dump();
}

} // namespace workspace_scan
