/*
 * Runs the export in real temporary folders and makes chosen file system calls fail through
 * wrappers. InstallFixture lays out a source and, on request, an old file at the destination;
 * PathFaults picks the calls to fail by file name; details_of turns a failed outcome back into
 * JSON for comparison with os_cause. export_loop describes the same install to the shared
 * step-loop helpers, together with checks on what the destination may hold. The reference
 * "export_r" is used throughout, which makes the names of the copy and the backup predictable.
 */
#include "template_package_broker/package/export_file.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"
#include "fs/step_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace export_file_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using export_file::atomic_install_file;

// The two contents differ in length and in bytes, so a check can tell the old file, the new one
// and a cut-off copy apart.
std::string const NEW_BYTES(200'000, 'n');
std::string const OLD_BYTES = "the user's earlier file";

// The file must be readable, as the result is dereferenced unchecked. Checks that allow a missing
// file call read_file themselves.
std::string read_text(stdfs::path const& path) { return *file_io::default_fs().read_file(path); }

// Gives null for a success and for an error without the stage prefix, so a comparison with
// expected details fails instead of throwing. The last argument of parse turns exceptions off:
// broken JSON comes back as a discarded value.
nlohmann::json details_of(Result<void> const& outcome)
{
    std::string const prefix = std::string(STAGE_FAILED) + ":";
    if (outcome || !outcome.error().starts_with(prefix))
        return nullptr;
    return nlohmann::json::parse(outcome.error().substr(prefix.size()), nullptr, false);
}

// Takes the text from strerror rather than from the code under test, for example "No such file or
// directory (os error 2)" for ENOENT on Linux. The kind does come from kind_of_errno, so the kinds
// are checked separately in errno_kinds_follow_the_table.
nlohmann::json os_cause(int err)
{
    return { { "kind", export_file::kind_of_errno(err) },
        { "message", std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")" }, { "osCode", err } };
}

// Fails chosen calls by their path, for the faults that need two failures.
class PathFaults final : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    // Maps a call name and the end of a file name to the errno to answer.
    std::map<std::pair<std::string, stdfs::path>, int> faults;

    // Matched on the new name. "My Template.zip" therefore hits the install and the move back to
    // the destination, but not the move to ".My Template.zip.export_r.backup", which ends
    // differently.
    base::Result<void> rename(stdfs::path const& from, stdfs::path const& to) override
    {
        if (auto err = fault("rename", to))
            return std::unexpected(file_io::fs_error("rename", to, *err));
        return FsWrapper::rename(from, to);
    }
    base::Result<void> unlink(stdfs::path const& path) override
    {
        if (auto err = fault("unlink", path))
            return std::unexpected(file_io::fs_error("unlink", path, *err));
        return FsWrapper::unlink(path);
    }
    // Also matched on the new name, so ".backup" selects the link made by keep_existing.
    base::Result<void> link(stdfs::path const& from, stdfs::path const& to) override
    {
        if (auto err = fault("link", to))
            return std::unexpected(file_io::fs_error("link", to, *err));
        return FsWrapper::link(from, to);
    }

private:
    // Each fault fires once.
    std::optional<int> fault(std::string const& call, stdfs::path const& path)
    {
        // Only the last path component is compared, so the temporary folder's own path plays no
        // part.
        for (auto it = faults.begin(); it != faults.end(); ++it)
            if (it->first.first == call && path.filename().string().ends_with(it->first.second.string())) {
                // Read before the erase, which invalidates the iterator.
                int const err = it->second;
                // With the entry gone the same call works the next time: after a failed install
                // rename, the rename that puts the old file back goes through.
                faults.erase(it);
                return err;
            }
        return std::nullopt;
    }
};

struct InstallFixture {
    // Has to stay the first member, because source and destination are initialised from its path
    // in declaration order.
    file_io::ScopedTempDir tmp;
    stdfs::path source = tmp.path() / "work" / "package.zip";
    stdfs::path destination = tmp.path() / "chosen" / "My Template.zip";

    // Without an old file the destination's folder is not made either, so the install has to
    // create it.
    explicit InstallFixture(bool with_old)
    {
        stdfs::create_directories(source.parent_path());
        file_io::put_file(source, NEW_BYTES);
        if (with_old) {
            stdfs::create_directories(destination.parent_path());
            file_io::put_file(destination, OLD_BYTES);
        }
    }

    Result<void> install(file_io::Fs& fs) { return atomic_install_file(fs, source, destination, "export_r"); }
    // Spells out the naming scheme of atomic_install_file by hand, so the two have to change
    // together.
    stdfs::path beside(std::string_view suffix) const { return destination.parent_path() / (".My Template.zip.export_r." + std::string(suffix)); }
};

TEST(ExportInstall, the_new_file_takes_the_name_and_nothing_else_stays)
{
    for (bool const with_old : { false, true }) {
        InstallFixture fixture(with_old);
        ASSERT_EQ(fixture.install(file_io::default_fs()), Result<void>());
        EXPECT_EQ(read_text(fixture.destination), NEW_BYTES);
        // A single name left in the folder shows that both the copy and the kept file are gone.
        EXPECT_EQ(file_io::sorted_names_in(fixture.destination.parent_path()), std::vector<std::string> { "My Template.zip" });
    }
    InstallFixture fixture(false);
    // "/" has no file name and the byte \xff is not valid UTF-8. Both are refused before any file
    // system call is made.
    EXPECT_EQ(atomic_install_file(file_io::default_fs(), fixture.source, "/", "export_r"), fail(PATH_INVALID));
    EXPECT_EQ(atomic_install_file(file_io::default_fs(), fixture.source, fixture.tmp.path() / "bad\xff.zip", "export_r"), fail(PATH_INVALID));
}

TEST(ExportInstall, each_failing_step_is_told_with_its_cause_and_clean_up)
{
    struct Case {
        std::string name;
        bool with_old;
        std::vector<std::pair<std::pair<std::string, stdfs::path>, int>> faults;
        nlohmann::json expected;
        // Empty means that nothing may exist at the destination afterwards.
        std::string destination_holds;
    };
    // Supplies the paths written into the expected JSON. It is never installed to; each case runs
    // in a folder of its own.
    InstallFixture names(true);
    std::string const backup = names.beside("backup").string();
    std::string const partial = names.beside("partial").string();
    // Where links are refused, EPERM sends keep_existing to its rename, the install rename then
    // fails with ENOSPC, and as that fault is spent the move back works, so no "recovery" is
    // expected. EDQUOT is not a code that leads to the rename, so that case stops at "backup". A
    // failed removal of the backup or the copy adds a key of its own without replacing the first
    // cause.
    std::vector<Case> const cases {
        { "install over nothing", false, { { { "rename", "My Template.zip" }, EACCES } },
            { { "cause", os_cause(EACCES) }, { "installed", false }, { "operation", "export" }, { "step", "install" } }, "" },
        { "install with the old file kept", true, { { { "rename", "My Template.zip" }, EXDEV } },
            { { "cause", os_cause(EXDEV) }, { "installed", false }, { "operation", "export" }, { "step", "install" } }, OLD_BYTES },
        { "install, the kept name not removed and the copy neither", true,
            { { { "rename", "My Template.zip" }, EIO }, { { "unlink", ".backup" }, EBUSY }, { { "unlink", ".partial" }, EROFS } },
            { { "cause", os_cause(EIO) }, { "cleanup", { { "cause", os_cause(EROFS) }, { "partialPath", partial } } },
                { "installed", false }, { "operation", "export" },
                { "recovery", { { "backupPath", backup }, { "cause", os_cause(EBUSY) } } }, { "step", "install" } },
            OLD_BYTES },
        { "the kept file not removed after the install", true, { { { "unlink", ".backup" }, EPERM } },
            { { "backupPath", backup }, { "cause", os_cause(EPERM) }, { "installed", true }, { "operation", "export" },
                { "step", "cleanup_backup" } },
            NEW_BYTES },
        { "the old file kept by a rename where links are refused", true,
            { { { "link", ".backup" }, EPERM }, { { "rename", "My Template.zip" }, ENOSPC } },
            { { "cause", os_cause(ENOSPC) }, { "installed", false }, { "operation", "export" }, { "step", "install" } }, OLD_BYTES },
        { "backup refused", true, { { { "link", ".backup" }, EDQUOT } },
            { { "cause", os_cause(EDQUOT) }, { "installed", false }, { "operation", "export" }, { "step", "backup" } }, OLD_BYTES },
    };
    for (auto const& c : cases) {
        InstallFixture fixture(c.with_old);
        PathFaults fs(file_io::default_fs());
        for (auto const& [key, err] : c.faults)
            fs.faults[key] = err;
        std::string expected = c.expected.dump();
        // Swaps the root of names for this case's own root. Expected JSON without a path passes
        // through unchanged.
        for (std::size_t at; (at = expected.find(names.tmp.path().string())) != std::string::npos;)
            expected.replace(at, names.tmp.path().string().size(), fixture.tmp.path().string());
        // Comparing the dumps is strict: a stray "cleanup" or "recovery" key fails the case. The
        // order of keys in the table does not matter, since nlohmann::json sorts them.
        EXPECT_EQ(details_of(fixture.install(fs)).dump(), expected) << c.name;
        if (c.destination_holds.empty())
            EXPECT_FALSE(stdfs::exists(fixture.destination)) << c.name;
        else
            EXPECT_EQ(read_text(fixture.destination), c.destination_holds) << c.name;
    }
}

TEST(ExportInstall, a_directory_or_a_vanished_parent_as_destination_gives_the_details)
{
    InstallFixture directory(false);
    // A directory cannot be hard linked, so keep_existing renames it to the backup name and the
    // new file takes the free name. Unlinking the backup then gives EISDIR, Linux's answer for a
    // directory, so the export ends installed but with a failed clean-up.
    stdfs::create_directories(directory.destination / "inside");
    auto const answered = details_of(directory.install(file_io::default_fs()));
    EXPECT_EQ(answered["step"], "cleanup_backup");
    EXPECT_EQ(answered["installed"], true);
    EXPECT_EQ(answered["cause"]["osCode"], EISDIR);
    EXPECT_EQ(read_text(directory.destination), NEW_BYTES);

    InstallFixture vanished(false);
    std::size_t source_opened = 0;
    {
        // A trial run that also starts without an old file, so it makes the same calls up to the
        // open as the run below.
        InstallFixture clean(false);
        file_io::FaultFs counting(file_io::default_fs());
        ASSERT_EQ(clean.install(counting), Result<void>());
        auto const calls = counting.step_names();
        // Turns the 0-based position of the first open into the number of calls up to and
        // including it: position 3 gives 4.
        source_opened = static_cast<std::size_t>(std::find(calls.begin(), calls.end(), "open") - calls.begin()) + 1;
    }
    file_io::FaultFs fault(file_io::default_fs());
    // The folder goes once it was made and the source opened: the copy
    // cannot be created.
    fault.after_step(source_opened, [&] { stdfs::remove_all(vanished.destination.parent_path()); });
    auto const gone = details_of(vanished.install(fault));
    EXPECT_EQ(gone["step"], "copy");
    EXPECT_EQ(gone["cause"], os_cause(ENOENT));
    // The unlink of the copy meets ENOENT as well, which details leaves out of the JSON.
    EXPECT_FALSE(gone.contains("cleanup")) << "a copy never made is not there to remove";

    InstallFixture blocked(false);
    // The fixture made only the "work" folder, so the name "chosen" is still free for a plain
    // file.
    file_io::put_file(blocked.destination.parent_path(), "a file where the folder goes");
    auto const blocked_answer = details_of(blocked.install(file_io::default_fs()));
    EXPECT_EQ(blocked_answer["step"], "prepare") << "a file in the folder's place fails the folder creation";
    EXPECT_EQ(blocked_answer["cause"], os_cause(EEXIST));
}

// The destination is relative because each callback receives the root to work under. The lambdas
// capture by value, since the returned StepLoop outlives with_old and destination.
file_io::StepLoop export_loop(bool with_old)
{
        stdfs::path const destination = "chosen/My Template.zip";
        return {
            .prepare = [=](stdfs::path const& root) {
                stdfs::create_directories(root / "work");
                file_io::put_file(root / "work" / "package.zip", NEW_BYTES);
                if (with_old) {
                    stdfs::create_directories(root / "chosen");
                    file_io::put_file(root / destination, OLD_BYTES);
                }
            },
            .operation = [=](file_io::Fs& fs, stdfs::path const& root) -> std::optional<std::string> {
                // Success gives nullopt. A failure is cut down to a label such as "copy os" or
                // "copy WriteZero", to be found in allowed_errors; an error without the stage
                // prefix is handed on as it is and matches none of them.
                auto const outcome = atomic_install_file(fs, root / "work" / "package.zip", root / destination, "export_r");
                if (outcome)
                    return std::nullopt;
                auto const details = details_of(outcome);
                if (details.is_null())
                    return outcome.error();
                std::string const kind = details["cause"]["kind"];
                // A write that took no bytes carries no errno, so it gets a label of its own;
                // other kinds are lumped together as "os".
                return std::string(details["step"]) + " " + (kind == "WriteZero" ? "WriteZero" : "os");
            },
            .recover = {},
            .invariant = [=](stdfs::path const& root) -> std::string {
                // A missing destination is acceptable only when there was no old file to begin
                // with. Otherwise the name has to hold one of the two contents in full, so even a
                // copy one byte short is reported.
                auto const text = file_io::default_fs().read_file(root / destination);
                if (!text)
                    return with_old ? "the destination is empty" : "";
                if (*text != NEW_BYTES && *text != OLD_BYTES)
                    return "the destination holds " + std::to_string(text->size()) + " bytes of neither file";
                return "";
            },
            .allowed_errors = { "prepare os", "copy os", "copy WriteZero", "sync os", "backup os", "install os", "cleanup_backup os" },
            .done = [=](stdfs::path const& root) -> std::string {
                auto const text = file_io::default_fs().read_file(root / destination);
                // An error result compares unequal to the text, so an unreadable or missing file
                // fails here too.
                return text == NEW_BYTES ? "" : "the destination lacks the new file";
            },
        };
}

TEST(ExportInstall, the_destination_holds_the_old_or_the_new_file_whole_after_any_fault)
{
    // Both starting states are needed: keep_existing makes a backup, and run removes one, only
    // when an old file is there.
    for (bool const with_old : { false, true })
        EXPECT_EQ(file_io::run_step_loop(export_loop(with_old)), std::vector<std::string> {})
            << (with_old ? "over an old file" : "to a new name");
}

TEST(ExportInstall, every_flush_of_an_install_is_needed)
{
    // Uses the same loop and the same two starting states, and expects an empty list for each.
    for (bool const with_old : { false, true })
        EXPECT_EQ(file_io::unshown_flushes(export_loop(with_old)), std::vector<std::string> {})
            << (with_old ? "over an old file" : "to a new name");
}

TEST(ExportInstall, errno_kinds_follow_the_table)
{
    // Written out apart from ERRNO_KINDS, so a changed kind shows up as a mismatch. EIO and
    // ENOEXEC have no entry there and cover the fallback.
    std::vector<std::pair<int, std::string>> const table { { ENOENT, "NotFound" }, { EACCES, "PermissionDenied" },
        { EPERM, "PermissionDenied" }, { EEXIST, "AlreadyExists" }, { ENOTDIR, "NotADirectory" }, { EISDIR, "IsADirectory" },
        { ENOTEMPTY, "DirectoryNotEmpty" }, { EROFS, "ReadOnlyFilesystem" }, { ELOOP, "FilesystemLoop" },
        { ESTALE, "StaleNetworkFileHandle" }, { EINVAL, "InvalidInput" }, { ETIMEDOUT, "TimedOut" }, { ENOSPC, "StorageFull" },
        { ESPIPE, "NotSeekable" }, { EDQUOT, "QuotaExceeded" }, { EFBIG, "FileTooLarge" }, { EBUSY, "ResourceBusy" },
        { ETXTBSY, "ExecutableFileBusy" }, { EDEADLK, "Deadlock" }, { EXDEV, "CrossesDevices" }, { EMLINK, "TooManyLinks" },
        { ENAMETOOLONG, "InvalidFilename" }, { E2BIG, "ArgumentListTooLong" }, { EINTR, "Interrupted" }, { ENOSYS, "Unsupported" },
        { EOPNOTSUPP, "Unsupported" }, { ENOMEM, "OutOfMemory" }, { EINPROGRESS, "InProgress" }, { EAGAIN, "WouldBlock" },
        { EPIPE, "BrokenPipe" }, { ECONNREFUSED, "ConnectionRefused" }, { ECONNRESET, "ConnectionReset" },
        { EHOSTUNREACH, "HostUnreachable" }, { ENETUNREACH, "NetworkUnreachable" }, { ECONNABORTED, "ConnectionAborted" },
        { ENOTCONN, "NotConnected" }, { EADDRINUSE, "AddrInUse" }, { EADDRNOTAVAIL, "AddrNotAvailable" },
        { ENETDOWN, "NetworkDown" }, { EIO, "Uncategorized" }, { ENOEXEC, "Uncategorized" } };
    // Each code reaches the details of a failed step as its kind, text and number.
    for (auto const& [err, kind] : table) {
        EXPECT_EQ(export_file::kind_of_errno(err), kind) << err;
        InstallFixture fixture(true);
        PathFaults fs(file_io::default_fs());
        // The install rename treats all codes alike, whereas some codes from the link in
        // keep_existing lead to another route. That makes it the call through which each code can
        // reach the details.
        fs.faults[{ "rename", "My Template.zip" }] = err;
        auto const details = details_of(fixture.install(fs));
        EXPECT_EQ(details["cause"], os_cause(err)) << err;
        EXPECT_EQ(details["cause"]["kind"], kind) << err;
        // The injected fault answers before the real rename runs, so the new bytes cannot have
        // reached the destination.
        EXPECT_EQ(read_text(fixture.destination), OLD_BYTES) << err;
    }
    EXPECT_EQ(export_file::kind_of_errno(ENOENT), "NotFound");
    EXPECT_EQ(export_file::kind_of_errno(EPERM), "PermissionDenied");
    EXPECT_EQ(export_file::kind_of_errno(ENOSPC), "StorageFull");
    EXPECT_EQ(export_file::kind_of_errno(EOPNOTSUPP), "Unsupported");
    EXPECT_EQ(export_file::kind_of_errno(ENAMETOOLONG), "InvalidFilename");
    EXPECT_EQ(export_file::kind_of_errno(ENETDOWN), "NetworkDown");
    EXPECT_EQ(export_file::kind_of_errno(ENOEXEC), "Uncategorized");
    // Without an errno the passed kind and the error's own message are used, and osCode is null
    // rather than 0.
    EXPECT_EQ(export_file::cause(base::Error { "x", "failed to write whole buffer", {} }, "WriteZero"),
        (nlohmann::json { { "kind", "WriteZero" }, { "message", "failed to write whole buffer" }, { "osCode", nullptr } }));
}

} // namespace export_file_test
