/*
 * Checks the error texts, the destination paths and the writing of an answer into a file, with the
 * writes running in real temporary folders. ScriptFs and Reappearing sit between
 * write_response_to_file and the default file system, so a test can refuse a chosen call while the
 * others take effect on disk. Failures are matched to calls by order, so the tables depend on the
 * sequence the writer follows: mkdir, open, write, fsync, rename, and after a refused rename a
 * stat, a move to a backup and another rename. A change in that sequence shifts which step a
 * queued errno hits.
 */
#include "knowledge/download_file.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <deque>
#include <regex>
#include <fstream>
#include <functional>
#include <sstream>

namespace knowledge_object_storage {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, just like an empty file, so a caller that
// must tell the two apart checks for existence first.
std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What is in the folder, hidden temporary and backup files included.
std::vector<std::string> names_in(fs::path const& dir)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order. Sorting makes the lists comparable and puts a name
    // that begins with a dot ahead of doc.txt.
    std::sort(names.begin(), names.end());
    return names;
}

// Folds success and failure into one string, so a failed comparison prints the actual error.
std::string outcome_of(std::expected<void, std::string> const& done)
{
    return done ? "ok" : done.error();
}

// Builds a 200 answer without a server. A string becomes the body, and a TransportError gives a
// body that breaks while it is being read.
net_http::Response answer_with(std::expected<std::string, net_http::TransportError> body)
{
    return net_http::Response::for_test(200, {}, std::move(body));
}

// Scripted failures per call, in order; an errno of 0 lets the call through.
// Every call is logged as "<call> <file name>".
class ScriptFs final : public file_io::FsWrapper {
public:
    ScriptFs()
        : FsWrapper(file_io::default_fs())
    {
    }

    // Keyed by the name each override passes to next. With EXDEV, 0, EPERM queued under rename,
    // the first rename is refused, the second goes through and the third is refused. Once a queue
    // is used up, further calls go through.
    std::map<std::string, std::deque<int>> script;
    // Refused calls are logged too, so the log shows what was attempted and not only what
    // succeeded.
    std::vector<std::string> log;

    base::Result<int> open(fs::path const& p, int flags, mode_t mode) override
    {
        if (int err = next("open", p))
            return std::unexpected(file_io::fs_error("open", p, err));
        // target() is the wrapped file system, not the destination of a download.
        return target().open(p, flags, mode);
    }
    base::Result<void> fsync(int fd) override
    {
        // There is only a descriptor here and no path, so the log entry is "fsync " with an empty
        // name.
        if (int err = next("fsync", ""))
            return std::unexpected(file_io::fs_error("fsync", "", err));
        return target().fsync(fd);
    }
    base::Result<void> rename(fs::path const& from, fs::path const& to) override
    {
        // A rename is logged under the name of its destination, not of its source.
        if (int err = next("rename", to))
            return std::unexpected(file_io::fs_error("rename", to, err));
        return target().rename(from, to);
    }
    // It has a queue of its own, apart from rename, so a row can refuse the move to the backup
    // without disturbing the count of renames onto the target.
    base::Result<void> rename_noreplace(fs::path const& from, fs::path const& to) override
    {
        if (int err = next("rename_noreplace", to))
            return std::unexpected(file_io::fs_error("rename", to, err));
        return target().rename_noreplace(from, to);
    }
    base::Result<struct stat> stat(fs::path const& p) override
    {
        if (int err = next("stat", p))
            return std::unexpected(file_io::fs_error("stat", p, err));
        return target().stat(p);
    }
    base::Result<void> mkdir(fs::path const& p, mode_t mode) override
    {
        if (int err = next("mkdir", p))
            return std::unexpected(file_io::fs_error("mkdir", p, err));
        return target().mkdir(p, mode);
    }
    base::Result<void> sync_dir(fs::path const& dir) override
    {
        // The result is dropped: a queued errno is used up but the call still runs, so a script
        // can observe sync_dir but not make it fail.
        next("sync_dir", dir);
        return target().sync_dir(dir);
    }
    base::Result<void> unlink(fs::path const& p) override
    {
        // As with sync_dir, only the log entry counts and the file is still removed.
        next("unlink", p);
        return target().unlink(p);
    }

private:
    // Logs the call, then takes the next errno from its queue, or 0 when nothing is queued. An
    // override must run it exactly once per call, since each run uses up one entry.
    int next(std::string const& call, fs::path const& p)
    {
        log.push_back(call + " " + p.filename().string());
        // operator[] adds an empty queue for a call the script does not name, which then counts as
        // no failure.
        auto& queue = script[call];
        if (queue.empty())
            return 0;
        int const err = queue.front();
        queue.pop_front();
        return err;
    }
};

// The code is trimmed and matched without regard to case, and one nested under error wins over a
// top-level one: the 404 with DOCUMENT_CONTENT_UNAVAILABLE inside and AUTH_FAILED outside gives
// the connection text. An unknown or absent code gives the service text in the 502 and 500 rows,
// while the 4xx rows without a code get the plain HTTP text. There a message that is present but
// no string ends the search, so 12 with a detail beside it gives "request failed".
TEST(KnowledgeDownloadErrors, codes_map_to_the_enterprise_texts_and_other_answers_to_the_http_text)
{
    // The part between code and status that both connection rows share.
    std::string const connection = R"(,"message":"企业自有存储连接失败，请联系企业管理员处理",)";
    struct Row {
        int status;
        json body;
        std::string text;
    } const rows[] = {
        { 403, { { "error", { { "code", "  auth_failed " } } } },
            R"({"code":"ENTERPRISE_STORAGE_CREDENTIALS_INVALID","message":"企业自有存储凭证已过期，请联系企业管理员处理","status":403})" },
        { 400, { { "code", "permission_denied" } }, R"({"code":"ENTERPRISE_STORAGE_CREDENTIALS_INVALID","message":"企业自有存储凭证已过期，请联系企业管理员处理","status":400})" },
        { 409, { { "code", "Throttled" } }, R"({"code":"ENTERPRISE_STORAGE_CONNECTION_FAILED")" + connection + R"("status":409})" },
        { 404, { { "error", { { "code", "DOCUMENT_CONTENT_UNAVAILABLE" } } }, { "code", "AUTH_FAILED" } },
            R"({"code":"ENTERPRISE_STORAGE_CONNECTION_FAILED")" + connection + R"("status":404})" },
        { 423, { { "code", "ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS" } },
            R"({"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS","message":"企业存储正在迁移维护中，请稍后重试","status":423})" },
        { 502, { { "code", "SOMETHING_ELSE" } }, R"({"code":"KNOWLEDGE_SERVICE_UNAVAILABLE","message":"知识库服务暂时不可用，请稍后重试","status":502})" },
        { 500, { { "message", "" } }, R"({"code":"KNOWLEDGE_SERVICE_UNAVAILABLE","message":"知识库服务暂时不可用，请稍后重试","status":500})" },
        // A code that is no string, or "/error/code" that is no string, means no code.
        { 404, { { "error", { { "code", 7 } } }, { "code", "AUTH_FAILED" }, { "detail", "gone" } }, "native Stowra download failed: HTTP 404: gone" },
        { 404, { { "code", "   " }, { "detail", "not found" } }, "native Stowra download failed: HTTP 404: not found" },
        { 404, { { "message", "" } }, "native Stowra download failed: HTTP 404: " },
        { 410, { { "error", { { "message", "x" } } } }, "native Stowra download failed: HTTP 410: x" },
        { 400, { { "message", 12 }, { "detail", "ignored" } }, "native Stowra download failed: HTTP 400: request failed" },
        { 401, json::array({ 1 }), "native Stowra download failed: HTTP 401: request failed" },
        { 401, json::object(), "native Stowra download failed: HTTP 401: request failed" },
    };
    for (Row const& row : rows)
        EXPECT_EQ(knowledge_download_response_error(static_cast<std::uint16_t>(row.status), row.body), row.text) << row.body.dump();
}

// Each row goes through both functions, and the error column holds the text of whichever refuses
// first. A trailing slash or ".." leaves no file to write, and the byte 0xff cannot occur in
// UTF-8. The last row passes only because its spaces are trimmed before the check for an absolute
// path.
TEST(KnowledgeDownloadPaths, destinations_must_be_absolute_and_name_a_utf8_file)
{
    struct Row {
        std::string text;
        std::string error; // empty: a temporary name can be made
    } const rows[] = {
        { "", "download target path is required" },
        { "   ", "download target path is required" },
        { "rel/x", "download target path must be absolute" },
        { "/", "download target path must include a file name" },
        { "/docs/", "download target path must include a file name" },
        { "/docs/..", "download target path must include a file name" },
        { "/docs/bad\xff.pdf", "download target path must include a file name" },
        { " /docs/report.pdf ", "" },
    };
    for (Row const& row : rows) {
        auto target = normalize_download_target_path(row.text);
        // A refusal by the first function is carried over as it is, since there is then no path to
        // build a name from.
        auto temp = target ? download_temp_path(*target) : std::expected<fs::path, std::string>(std::unexpected(target.error()));
        EXPECT_EQ(temp ? std::string() : temp.error(), row.error) << row.text;
    }
    // The same target twice in one process: the pid part is equal, so the sequence part has to
    // make the names differ.
    auto first = download_temp_path("/docs/report.pdf");
    auto second = download_temp_path("/docs/report.pdf");
    ASSERT_TRUE(first && second);
    std::string const prefix = "/docs/.report.pdf.orvex-download-" + std::to_string(::getpid()) + "-";
    EXPECT_TRUE(first->string().starts_with(prefix) && first->string().ends_with(".tmp")) << *first;
    EXPECT_NE(*first, *second);
}

// The first write has to create both new and deeper. The second finds doc.txt in place and must
// replace it whole.
TEST(KnowledgeDownloadFile, a_new_file_goes_into_a_missing_directory_and_an_old_one_is_replaced)
{
    file_io::ScopedTempDir dir;
    fs::path const target = dir.path() / "new" / "deeper" / "doc.txt";
    auto body = answer_with(std::string("first"));
    ASSERT_EQ(outcome_of(write_response_to_file(body, target, file_io::default_fs())), "ok");
    EXPECT_EQ(read_all(target), "first");
    auto again = answer_with(std::string("second"));
    ASSERT_EQ(outcome_of(write_response_to_file(again, target, file_io::default_fs())), "ok");
    EXPECT_EQ(read_all(target), "second");
    // A single name means that neither a temporary file nor a backup is left beside the result.
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string> { "doc.txt" });
}

TEST(KnowledgeDownloadFile, a_broken_body_or_a_failed_write_leaves_the_old_file_and_no_temporary_file)
{
    file_io::ScopedTempDir dir;
    fs::path const target = dir.path() / "doc.txt";
    file_io::put_file(target, "old");
    // The error sits in the body and not in the status, so it comes up only when the writer reads
    // the answer.
    auto broken = answer_with(std::unexpected(net_http::TransportError { .message = "reset", .body = true }));
    EXPECT_EQ(outcome_of(write_response_to_file(broken, target, file_io::default_fs())), "read native Stowra download response failed");

    file_io::FaultFs faulty(file_io::default_fs());
    // mkdir of the existing folder, the open, then the write.
    faulty.fail_step(3, ENOSPC);
    auto full = answer_with(std::string("new"));
    EXPECT_EQ(outcome_of(write_response_to_file(full, target, faulty)), "write download file failed: No space left on device");
    // Checked once, after both failures: had either one changed the target or left its temporary
    // file behind, these two lines would show it.
    EXPECT_EQ(read_all(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string> { "doc.txt" });
}

// The file is synced before the rename and the folder after it: a power cut
// right after the download keeps the new content.
TEST(KnowledgeDownloadFile, the_file_and_its_folder_are_synced_so_the_new_content_survives_a_power_cut)
{
    file_io::ScopedTempDir dir;
    fs::path const target = dir.path() / "doc.txt";
    file_io::put_file(target, "old");
    ScriptFs script;
    auto body = answer_with(std::string("new content"));
    ASSERT_EQ(outcome_of(write_response_to_file(body, target, script)), "ok");
    // Gives the position of the first log entry that starts with the call, or the log's size when
    // there is none. A missing fsync therefore fails the first comparison. A missing sync_dir
    // would pass the second one, and the check of the last entry catches that case.
    auto at = [&](std::string const& call) { return std::find_if(script.log.begin(), script.log.end(), [&](auto const& l) { return l.starts_with(call); }) - script.log.begin(); };
    EXPECT_LT(at("fsync"), at("rename"));
    EXPECT_LT(at("rename"), at("sync_dir"));
    EXPECT_EQ(script.log.back(), "sync_dir " + dir.path().filename().string());

    // The log proves only the order of the calls. This part repeats the write and lets FaultFs
    // play the crash, to check what can be read back afterwards.
    file_io::FaultFs faulty(file_io::default_fs());
    auto again = answer_with(std::string("newer content"));
    ASSERT_EQ(outcome_of(write_response_to_file(again, target, faulty)), "ok");
    ASSERT_TRUE(faulty.crash());
    EXPECT_EQ(read_all(target), "newer content");
}

// Each branch of making the temporary file and of the commit, through
// scripted failures.
TEST(KnowledgeDownloadFile, each_commit_branch_gives_its_text_and_leaves_the_files_as_it_says)
{
    // EXDEV serves to refuse the first rename onto the target, which sends the writer down its
    // fallback: stat the target, move it aside with rename_noreplace, rename again. In the last
    // row three renames are refused: the direct one, the one after the backup, and the restore.
    // Its stat queue lets the first inspection through and reports no target at the second, so the
    // restore is tried.
    struct Row {
        std::string_view what;
        std::map<std::string, std::deque<int>> script;
        bool target_is_dir;
        std::string text;            // "ok" or the error, "{backup}" standing for the backup's path
        std::string target_content;  // afterwards; "<dir>" for the folder
        std::size_t backups_left;
    };
    // Sixteen refusals use up the attempts at a free name. If a seventeenth were made, the empty
    // queue would let it through and the two collision rows would end in "ok".
    std::deque<int> const collisions(16, EEXIST);
    // An error row with "old" and no backup left means the old file was either not moved or put
    // back. In the "target gone meanwhile" row only the ENOENT is scripted: the file is still
    // there, and the next rename replaces it.
    Row const rows[] = {
        { "mkdir fails", { { "mkdir", { EACCES } } }, false, "create download directory failed: Permission denied", "old", 0 },
        { "open fails", { { "open", { EACCES } } }, false, "create download file failed: Permission denied", "old", 0 },
        { "open collides", { { "open", collisions } }, false, "create download file failed: temporary path collision", "old", 0 },
        { "open collides once", { { "open", { EEXIST } } }, false, "ok", "new", 0 },
        { "fsync fails", { { "fsync", { EIO } } }, false, "flush download file failed: Input/output error", "old", 0 },
        { "target is a folder", {}, true, "download target exists and is not a file", "<dir>", 0 },
        { "inspect fails", { { "rename", { EXDEV } }, { "stat", { EACCES } } }, false,
            "inspect existing download target failed: Permission denied", "old", 0 },
        { "no target, second rename fails", { { "rename", { EXDEV, EXDEV } }, { "stat", { ENOENT } } }, false,
            "save download file failed: Invalid cross-device link", "old", 0 },
        { "backup move fails", { { "rename", { EXDEV } }, { "rename_noreplace", { EACCES } } }, false,
            "move existing download target failed: Permission denied", "old", 0 },
        { "backup names collide", { { "rename", { EXDEV } }, { "rename_noreplace", collisions } }, false,
            "move existing download target failed: temporary path collision", "old", 0 },
        { "target gone meanwhile", { { "rename", { EXDEV } }, { "rename_noreplace", { ENOENT } } }, false, "ok", "new", 0 },
        { "backup then commit", { { "rename", { EXDEV } } }, false, "ok", "new", 0 },
        { "commit fails, restored", { { "rename", { EXDEV, EXDEV } } }, false,
            "save download file failed: Invalid cross-device link; restored previous file", "old", 0 },
        { "commit fails, restore fails", { { "rename", { EXDEV, EXDEV, EPERM } }, { "stat", { 0, ENOENT } } }, false,
            "save download file failed: Invalid cross-device link; restore previous file failed: Operation not permitted; backup preserved at {backup}",
            "<none>", 1 },
    };
    for (Row const& row : rows) {
        file_io::ScopedTempDir dir;
        fs::path const target = dir.path() / "doc.txt";
        if (row.target_is_dir)
            fs::create_directory(target);
        else
            file_io::put_file(target, "old");
        ScriptFs script;
        // This is a copy, because next removes entries as it uses them and the rows are const.
        script.script = row.script;
        auto body = answer_with(std::string("new"));
        std::string text = outcome_of(write_response_to_file(body, target, script));
        std::vector<std::string> backups;
        for (auto const& name : names_in(dir.path())) {
            // Anything beside the target is counted, so a leftover temporary file also breaks the
            // expected number.
            if (name != "doc.txt")
                backups.push_back(name);
        }
        // The backup's name is not known in advance, so its path in the text is replaced by
        // {backup}. The inner regex_replace puts a backslash before each regex metacharacter,
        // turning doc.txt into doc\.txt. Without it, characters of the path would be read as
        // pattern syntax.
        if (!backups.empty())
            text = std::regex_replace(text, std::regex(std::regex_replace((dir.path() / backups.front()).string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")), "{backup}");
        EXPECT_EQ(text, row.text) << row.what;
        // Existence is checked before reading, because read_all would return an empty string for a
        // missing file.
        std::string const content = row.target_is_dir ? (fs::is_directory(target) ? "<dir>" : "?")
                                                      : fs::exists(target) ? read_all(target) : "<none>";
        EXPECT_EQ(content, row.target_content) << row.what;
        EXPECT_EQ(backups.size(), row.backups_left) << row.what;
        // With the target gone, the backup is the one copy left of the old content.
        if (row.backups_left) {
            EXPECT_EQ(read_all(dir.path() / backups.front()), "old") << row.what;
        }
    }
}

// When the commit fails and the target exists again, putting the backup back would destroy the
// newcomer. So the newcomer stays, the backup stays, and the error names the backup's path.
TEST(KnowledgeDownloadFile, a_target_that_reappears_keeps_the_backup_and_names_it)
{
    file_io::ScopedTempDir dir;
    fs::path const target = dir.path() / "doc.txt";
    file_io::put_file(target, "old");
    // The second rename fails because someone put a new file there meanwhile.
    class Reappearing final : public file_io::FsWrapper {
    public:
        Reappearing(fs::path target)
            : FsWrapper(file_io::default_fs())
            , m_target(std::move(target))
        {
        }
        base::Result<void> rename(fs::path const& from, fs::path const& to) override
        {
            // The comparison comes first, so renames to other destinations do not move the
            // counter. The first refusal forces the backup and the second hits the commit. A third
            // rename onto the target, such as a restore, would go through and overwrite "theirs".
            if (to == m_target && ++m_renames <= 2) {
                // The file is put there just before the refusal, so the writer finds it when it
                // looks at the target again.
                if (m_renames == 2)
                    file_io::put_file(m_target, "theirs");
                return std::unexpected(file_io::fs_error("rename", to, EXDEV));
            }
            return target().rename(from, to);
        }

    private:
        fs::path m_target;
        int m_renames = 0;
    } reappearing(target);
    auto body = answer_with(std::string("new"));
    std::string const text = outcome_of(write_response_to_file(body, target, reappearing));
    auto names = names_in(dir.path());
    // Exactly the target and its backup: the temporary file holding "new" is gone.
    ASSERT_EQ(names.size(), 2u);
    // names_in sorts, and the backup's name comes before doc.txt. In the other order the content
    // checks below would fail.
    fs::path const backup = dir.path() / names.front();
    EXPECT_EQ(text, "save download file failed: Invalid cross-device link; backup preserved at " + backup.string());
    EXPECT_EQ(read_all(backup), "old");
    EXPECT_EQ(read_all(target), "theirs");
}

} // namespace
} // namespace knowledge_object_storage
