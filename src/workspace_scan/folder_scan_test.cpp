/*
 * Runs the folder scan on real directory trees built in temporary folders and compares the answer
 * with written-out expectations. Time is supplied by the tests: the wall clock stands at a fixed
 * moment, file times are set relative to it, and the budget clock either stands still or jumps
 * after a chosen number of readings. That makes scores, recency counts and the point where a scan
 * is cut short repeatable. Results are turned into single text lines or name lists before
 * comparison. Root selection and the JSON form are tested apart from scanning.
 */
#include "workspace_scan/folder_scan.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>

namespace {

using file_io::put_file;
using file_io::ScopedTempDir;
using workspace_scan::FolderResult;
using workspace_scan::ScanClocks;
using workspace_scan::ScanInput;
using workspace_scan::scan_folders;
namespace stdfs = std::filesystem;

// A whole second, so times set on files compare exactly.
constexpr std::int64_t NOW_MS = 1'750'000'000'000;
// Milliseconds, as the wall clock gives them: 24 * 3600 * 1000. The default age of 200 days
// therefore shows up in expected lines as newest=17280000000.
constexpr std::int64_t DAY = 86'400'000;

// The monotonic clock stands still, so the time budget cannot run out however slow the machine is,
// and ages are measured from NOW_MS.
ScanClocks still_clocks()
{
    return { .monotonic = [] { return std::chrono::steady_clock::time_point {}; }, .wall_ms = [] { return NOW_MS; } };
}

// Reads as the budget's end once `reads` readings have been taken.
ScanClocks clocks_running_out_after(int reads)
{
    // std::function needs a callable that can be copied, and an atomic cannot be. The shared
    // pointer solves that and makes copies of the clock count their readings together.
    auto taken = std::make_shared<std::atomic<int>>(0);
    return {
        .monotonic = [taken, reads] {
            // The reading is counted before the comparison. With `reads` = 5, readings one to five
            // give 0 s and the sixth gives 6 s, which is past the 5000 ms budget.
            bool const out = ++*taken > reads;
            return std::chrono::steady_clock::time_point {} + (out ? std::chrono::seconds(6) : std::chrono::seconds(0));
        },
        .wall_ms = [] { return NOW_MS; },
    };
}

void file_at(stdfs::path const& path, std::int64_t mtime_ms)
{
    // Writing sets the modification time to the real present, so the wanted time has to be set
    // after the file is written.
    put_file(path, "x");
    // Milliseconds are split into seconds and nanoseconds, for access and modification time alike.
    // A 200-day-old file has 1,732,720,000,000 ms, giving 1,732,720,000 s and 0 ns.
    timespec const times[2] = { { mtime_ms / 1000, (mtime_ms % 1000) * 1000000 }, { mtime_ms / 1000, (mtime_ms % 1000) * 1000000 } };
    // A failed ASSERT leaves just this helper: the test is marked failed, but its caller runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The default age lies outside the 7, 30 and 90 day windows, so such files score by their count
// alone. A negative age puts a file in the future.
void files(stdfs::path const& dir, std::initializer_list<std::string_view> names, std::int64_t age_ms = 200 * DAY)
{
    stdfs::create_directories(dir);
    for (auto name : names)
        file_at(dir / name, NOW_MS - age_ms);
}

// Creates empty files that keep their real creation time rather than one relative to NOW_MS. The
// table gives them an extension in neither list, so that time does not reach an expected line.
// 9999 of them plus one .pdf make exactly MAX_CANDIDATE_ENTRIES; 10000 plus one go over it.
void many_files(stdfs::path const& dir, std::size_t count, std::string_view extension)
{
    stdfs::create_directories(dir);
    for (std::size_t i = 0; i < count; ++i) {
        int const fd = ::open((dir / ("f" + std::to_string(i) + std::string(extension))).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
}

// path, name, score, counts, dominant type, newest time and recency, as one
// line, so a table row states a whole record.
std::string line_of(FolderResult const& r)
{
    // `newest` is an age, not a time: a file dated one day ahead gives -86400000. std::to_string
    // writes a double with six decimals, hence score=2.500000.
    return r.name + " score=" + std::to_string(r.score) + " p=" + std::to_string(r.primary_count) + " s="
        + std::to_string(r.secondary_count) + " type=" + r.dominant_type + " newest="
        + (r.most_recent_mtime_ms ? std::to_string(NOW_MS - *r.most_recent_mtime_ms) : "null") + " r="
        + std::to_string(r.recent_7d) + "/" + std::to_string(r.recent_30d) + "/" + std::to_string(r.recent_90d);
}

std::vector<std::string> lines_of(std::vector<FolderResult> const& results)
{
    std::vector<std::string> out;
    for (auto const& r : results)
        out.push_back(line_of(r));
    return out;
}

// One case of the table: `lay_out` fills an empty Desktop folder, which is then scanned as the
// sole root with `input`. An empty `expected` means that no folder may be answered.
struct Row {
    char const* what;
    std::function<void(stdfs::path const& desktop)> lay_out;
    ScanInput input;
    std::vector<std::string> expected;
};

ScanInput const PDF_TXT { { ".pdf" }, { ".txt" } };

// Each row gets its own temporary tree, so what one row lays out cannot change the score of
// another. Folders that should be left out hold a matching file where possible, so that a rule
// that stopped working would add a line to the answer.
TEST(FolderScan, each_rule_of_the_scoring_in_one_table)
{
    // The expected scores fit 2 points for a primary file and 1 for a secondary one, with 3, 1.5
    // or 0.3 added for a secondary file inside 7, 30 or 90 days. Two files of 60 days give 2 * (1
    // + 0.3) = 2.6. A lone secondary file of 91 days is dropped, while two of 200 days stay.
    Row const rows[] = {
        { "exactly 10,000 entries are scored", [](auto d) { many_files(d / "full", 9999, ".bin"); files(d / "full", { "a.pdf" }); },
            PDF_TXT, { "full score=2.000000 p=1 s=0 type=.pdf newest=17280000000 r=0/0/0" } },
        { "10,001 entries abandon the folder", [](auto d) { many_files(d / "over", 10000, ".bin"); files(d / "over", { "a.pdf" }); },
            PDF_TXT, {} },
        { "secondary files only are mixed", [](auto d) { files(d / "notes", { "a.txt", "b.txt" }); },
            PDF_TXT, { "notes score=2.000000 p=0 s=2 type=mixed newest=17280000000 r=0/0/0" } },
        { "a secondary file of 91 days is dropped", [](auto d) { files(d / "old", { "a.txt" }, 91 * DAY); }, PDF_TXT, {} },
        { "a secondary file of 20 days stays", [](auto d) { files(d / "month", { "a.txt" }, 20 * DAY); },
            PDF_TXT, { "month score=2.500000 p=0 s=1 type=mixed newest=1728000000 r=0/1/0" } },
        { "a secondary file of 60 days", [](auto d) { files(d / "quarter", { "a.txt", "b.txt" }, 60 * DAY); },
            PDF_TXT, { "quarter score=2.600000 p=0 s=2 type=mixed newest=5184000000 r=0/0/2" } },
        { "Report.PDF matches .pdf", [](auto d) { files(d / "r", { "Report.PDF" }); },
            PDF_TXT, { "r score=2.000000 p=1 s=0 type=.pdf newest=17280000000 r=0/0/0" } },
        { "an upper-case list item matches nothing", [](auto d) { files(d / "r", { "Report.PDF", "b.PDF" }); },
            ScanInput { { ".PDF" }, {} }, {} },
        { "a list item without its period matches nothing", [](auto d) { files(d / "r", { "Report.pdf" }); },
            ScanInput { { "pdf" }, { "pdf" } }, {} },
        { "an extension in both lists is primary", [](auto d) { files(d / "both", { "a.md" }); },
            ScanInput { { ".md" }, { ".md" } }, { "both score=2.000000 p=1 s=0 type=.md newest=17280000000 r=0/0/0" } },
        { "a future time is within 7 days", [](auto d) { files(d / "future", { "a.txt" }, -DAY); },
            PDF_TXT, { "future score=4.000000 p=0 s=1 type=mixed newest=-86400000 r=1/0/0" } },
        { "exactly 7 days is within 30", [](auto d) { files(d / "week", { "a.txt" }, 7 * DAY); },
            PDF_TXT, { "week score=2.500000 p=0 s=1 type=mixed newest=604800000 r=0/1/0" } },
        { "a dominant tie names the smallest extension", [](auto d) { files(d / "tie", { "a.pdf", "b.doc", "c.doc", "d.pdf" }); },
            ScanInput { { ".pdf", ".doc" }, {} }, { "tie score=8.000000 p=4 s=0 type=.doc newest=17280000000 r=0/0/0" } },
        { "names without an extension, a leading period only, or another kind",
            [](auto d) { files(d / "kinds", { "pdf", ".pdf", "a.pdf.bak", "x.pdf" }); stdfs::create_directory(d / "kinds" / "sub.pdf"); },
            PDF_TXT, { "kinds score=2.000000 p=1 s=0 type=.pdf newest=17280000000 r=0/0/0" } },
        { "skipped folder names, case matters", [](auto d) {
                // Each of these folders holds a file worth 2 points, so a name that was not
                // skipped would appear in the answer.
                for (auto name : { ".config", "node_modules", "Library", ".git", "venv", "dist", ".venv", "build", "target", "__pycache__" })
                    files(d / name, { "a.pdf" });
                // Differs from a skipped name by case alone. The row needs a file system that
                // keeps the two spellings apart; otherwise this file would land in node_modules.
                files(d / "Node_Modules", { "a.pdf" });
            },
            PDF_TXT, { "Node_Modules score=2.000000 p=1 s=0 type=.pdf newest=17280000000 r=0/0/0" } },
        { "a link to a file in a candidate is not counted; a link to a folder in a root is a candidate", [](auto d) {
                // The real file lies two folders below the root. "elsewhere" therefore has no file
                // directly inside it and earns no line of its own.
                files(d / "elsewhere" / "real", { "a.pdf" });
                stdfs::create_directories(d / "links");
                // The one entry of "links" is a link to a matching file. It is not counted, so
                // "links" is absent from the answer.
                stdfs::create_symlink(d / "elsewhere" / "real" / "a.pdf", d / "links" / "l.pdf");
                // Makes "real" a direct child of the root under another name, which is why its
                // file counts here and is reported as "linked".
                stdfs::create_directory_symlink(d / "elsewhere" / "real", d / "linked");
                // A link in the root that leads to a file is no candidate folder.
                stdfs::create_symlink(d / "elsewhere" / "real" / "a.pdf", d / "file_link");
            },
            PDF_TXT, { "linked score=2.000000 p=1 s=0 type=.pdf newest=17280000000 r=0/0/0" } },
        { "files below a candidate never count", [](auto d) { files(d / "top" / "deep", { "a.pdf" }); }, PDF_TXT, {} },
        { "empty lists answer nothing", [](auto d) { files(d / "any", { "a.pdf" }); }, ScanInput {}, {} },
    };
    for (auto const& row : rows) {
        // Adds the row's description to a failure message, since the rows share the same
        // assertion.
        SCOPED_TRACE(row.what);
        ScopedTempDir tmp;
        auto const desktop = tmp.path() / "Desktop";
        stdfs::create_directories(desktop);
        row.lay_out(desktop);
        // The tree around the root is not scanned.
        files(tmp.path(), { "loose.pdf" });
        // The complete list is compared, so an extra folder fails the row just as a missing one
        // does.
        EXPECT_EQ(lines_of(scan_folders({ desktop }, row.input, still_clocks())), row.expected);
    }
}

// Ties are broken by scan order, so the trees are made in an order that differs from the expected
// one.
TEST(FolderScan, order_is_by_score_then_by_scan_order_and_the_answer_stops_at_30)
{
    ScopedTempDir tmp;
    auto const desktop = tmp.path() / "Desktop";
    auto const documents = tmp.path() / "Documents";
    files(documents / "doc_equal", { "a.pdf" });
    files(desktop / "desk_equal", { "a.pdf" });
    files(documents / "doc_best", { "a.pdf", "b.pdf" });
    // The Desktop is given twice and after Documents. Sorting puts it first, and dropping the
    // duplicate keeps its folders from being answered twice.
    auto const roots = workspace_scan::scan_roots({ documents, desktop, desktop }, std::nullopt, false);
    ASSERT_EQ(roots, (std::vector<stdfs::path> { desktop, documents }));
    auto const names = [](std::vector<FolderResult> const& results) {
        std::vector<std::string> out;
        for (auto const& r : results)
            out.push_back(r.name);
        return out;
    };
    // doc_best has two primary files and scores 4. The other two score 2 each, and the Desktop's
    // folder comes first because its root is scanned first.
    EXPECT_EQ(names(scan_folders(roots, PDF_TXT, still_clocks())),
        (std::vector<std::string> { "doc_best", "desk_equal", "doc_equal" }));

    // One secondary file a day old scores 1 + 3 = 4, the same as doc_best, so the cap falls inside
    // a tie.
    for (int i = 0; i < 40; ++i)
        files(desktop / ("many" + std::to_string(i)), { "a.txt" }, DAY);
    auto const capped = scan_folders(roots, PDF_TXT, still_clocks());
    ASSERT_EQ(capped.size(), workspace_scan::MAX_RESULTS);
    // Equal scores: the Desktop's folders fill the answer before doc_best.
    for (auto const& r : capped) {
        // Just the prefix is checked: which 30 of the 40 equal folders get in is left open.
        EXPECT_TRUE(r.name.starts_with("many")) << r.name;
    }
}

TEST(FolderScan, a_deadline_inside_a_candidate_scores_what_was_counted_and_scans_no_further_folder)
{
    ScopedTempDir tmp;
    auto const desktop = tmp.path() / "Desktop";
    auto const documents = tmp.path() / "Documents";
    // Five files of one kind and age: whichever two the directory yields first, the expected line
    // is the same.
    files(desktop / "cand", { "a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf" });
    // Would score 2 if it were reached, so its absence shows that the scan stopped.
    files(documents / "next", { "a.pdf" });
    // Readings: the deadline, the Desktop, its entry "cand", then two of
    // cand's entries before the budget is gone.
    auto const found = scan_folders({ desktop, documents }, PDF_TXT, clocks_running_out_after(5));
    EXPECT_EQ(lines_of(found), std::vector<std::string> { "cand score=4.000000 p=2 s=0 type=.pdf newest=17280000000 r=0/0/0" });
    // Gone before the first root: nothing.
    EXPECT_EQ(scan_folders({ desktop, documents }, PDF_TXT, clocks_running_out_after(1)).size(), 0u);
}

TEST(FolderScan, a_wall_clock_before_1970_skips_every_candidate)
{
    ScopedTempDir tmp;
    files(tmp.path() / "Desktop" / "a", { "a.pdf" });
    ScanClocks clocks = still_clocks();
    // The budget clock still stands still here, so the empty answer comes from the wall clock
    // alone.
    clocks.wall_ms = [] { return std::int64_t { -1 }; };
    EXPECT_EQ(scan_folders({ tmp.path() / "Desktop" }, PDF_TXT, clocks).size(), 0u);
}

TEST(FolderScan, cloud_storage_folders_join_the_roots_only_when_asked)
{
    ScopedTempDir tmp;
    auto const home = tmp.path();
    auto const cloud = home / "Library" / "CloudStorage";
    // Drive-B is made before Drive-A, so the order expected below has to come from sorting.
    files(cloud / "Drive-B" / "work", { "a.pdf" });
    files(cloud / "Drive-A" / "work", { "a.pdf" });
    files(tmp.path() / "target_dir" / "work", { "a.pdf" });
    stdfs::create_directory_symlink(tmp.path() / "target_dir", cloud / "Linked");
    // A plain file among the cloud folders must not become a root.
    put_file(cloud / "not-a-folder", "");
    // This folder is not created, yet it is expected in the answers: standard folders are passed
    // on without a check that they exist.
    auto const desktop = home / "Desktop";
    EXPECT_EQ(workspace_scan::scan_roots({ desktop }, home, false), std::vector<stdfs::path> { desktop });
    EXPECT_EQ(workspace_scan::scan_roots({ desktop }, home, true),
        (std::vector<stdfs::path> { desktop, cloud / "Drive-A", cloud / "Drive-B", cloud / "Linked" }));
    // A home that does not exist adds neither Projects nor cloud folders, and is no error.
    EXPECT_EQ(workspace_scan::scan_roots({ desktop }, home / "missing", true), std::vector<stdfs::path> { desktop });
}

TEST(FolderScan, the_homes_projects_folder_joins_the_roots_when_there_is_one)
{
    ScopedTempDir tmp;
    auto const home = tmp.path();
    auto const desktop = home / "Desktop";
    EXPECT_EQ(workspace_scan::scan_roots({ desktop }, home, false), std::vector<stdfs::path> { desktop });
    files(home / "Projects" / "app", { "main.py" });
    EXPECT_EQ(workspace_scan::scan_roots({ desktop }, home, false),
        (std::vector<stdfs::path> { desktop, home / "Projects" }));
    // Projects comes in both as a standard folder and from the home, and is listed once.
    EXPECT_EQ(workspace_scan::scan_roots({ home / "Projects" }, home, false), std::vector<stdfs::path> { home / "Projects" });
}

TEST(FolderScan, loops_odd_names_and_missing_roots_end_without_harm)
{
    ScopedTempDir tmp;
    auto const desktop = tmp.path() / "Desktop";
    files(desktop / "ok", { "a.pdf" });
    stdfs::create_directory_symlink(desktop, desktop / "loop");
    // A link to itself cannot be resolved. The entry is passed over and the scan goes on.
    stdfs::create_symlink("self", desktop / "self");
    // The byte 0xFF cannot occur in UTF-8. This folder holds a matching file and is still expected
    // to be missing from the answer.
    files(desktop / std::string("bad\xff"), { "a.pdf" });
    // Inside a folder with a valid name, file names need not be UTF-8: "\xfe.pdf" is what earns
    // "names" its place.
    files(desktop / "names", { std::string("\xfe.pdf"), std::string("a.\xfe") });
    // The missing root comes first, to show that the roots after it are still scanned.
    auto const found = scan_folders({ tmp.path() / "absent", desktop }, PDF_TXT, still_clocks());
    std::vector<std::string> names;
    for (auto const& r : found)
        names.push_back(r.name);
    // The two folders tie at 2 points and stand in scan order; sorting leaves the check to which
    // folders were found.
    std::ranges::sort(names);
    // "loop" is the Desktop again, two levels deep only.
    EXPECT_EQ(names, (std::vector<std::string> { "names", "ok" }));
}

TEST(FolderScan, records_are_written_with_their_keys_in_order)
{
    FolderResult const record { .path = "/d/a", .name = "a", .score = 2.5, .primary_count = 1, .secondary_count = 0,
        .dominant_type = ".pdf", .most_recent_mtime_ms = std::nullopt, .recent_7d = 0, .recent_30d = 0, .recent_90d = 0 };
    // Compared as raw text, because comparing parsed objects would not notice a changed key order.
    // An absent time is written as null, not left out.
    EXPECT_EQ(workspace_scan::folder_results_json({ record }),
        R"([{"path":"/d/a","name":"a","score":2.5,"primary_count":1,"secondary_count":0,"dominant_type":".pdf",)"
        R"("most_recent_mtime_ms":null,"recent_7d":0,"recent_30d":0,"recent_90d":0}])");
    EXPECT_EQ(workspace_scan::folder_results_json({}), "[]");
    // The leading space and the capitals must come through untouched: the reader neither trims nor
    // changes case.
    auto const input = workspace_scan::scan_input_from_json(
        nlohmann::json::parse(R"({"primary_exts":[" .pdf",".PDF"],"secondary_exts":[],"scan_cloud":true})"));
    EXPECT_EQ(input.primary_exts, (std::vector<std::string> { " .pdf", ".PDF" }));
    EXPECT_TRUE(input.scan_cloud);
}

} // namespace
