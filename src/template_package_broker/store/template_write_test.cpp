/*
 * Runs the guarded save against real temporary directories and reads the document, the backup and
 * the leftover sync files back from disk afterwards. Tests build a fresh Template, whose commit
 * helper passes NEW_TEXT, and vary the expected text, the attachments or the file system
 * underneath. Faults enter in three ways: wrappers that override one or two file calls, a hook
 * that plays another writer after a chosen step, and a step loop that fails or cuts off the steps
 * of a commit. The commit lock belongs to the whole process, so the test that breaks it does so in
 * a child.
 */
#include "template_package_broker/store/template_write.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"
#include "fs/step_loop.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/os_error.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

namespace template_write_test {

namespace stdfs = std::filesystem;
namespace tw = template_package_broker::template_write;
using file_io::put_file;
using file_io::sorted_names_in;

// The two texts have the same length and differ in one word only, so a check that compared sizes
// alone could not tell them apart.
std::string const OLD_TEXT = "---\ntitle: Weekly\n---\nold body\n";
std::string const NEW_TEXT = "---\ntitle: Weekly\n---\nnew body\n";

// An unreadable file becomes "<missing>", which equals none of the texts the tests expect, so a
// lost document shows up as a failed comparison with a readable message.
std::string text_of(stdfs::path const& path) { return file_io::default_fs().read_file(path).value_or("<missing>"); }

// An empty suffix matches every name, because ends_with("") is true; tests pass it to see
// temporaries and backups together. The result keeps the order of sorted_names_in, so it can be
// compared with a whole vector.
std::vector<std::string> sync_files_in(stdfs::path const& dir, std::string_view suffix)
{
    std::vector<std::string> out;
    for (auto const& name : sorted_names_in(dir))
        if (name.starts_with(tw::SYNC_FILE_PREFIX) && name.ends_with(suffix))
            out.push_back(name);
    return out;
}

// A template directory with its main document and one attachment.
struct Template {
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared.
    file_io::ScopedTempDir tmp;
    stdfs::path dir = tmp.path() / "weekly";
    stdfs::path document = dir / "TEMPLATE.md";
    stdfs::path attachment = dir / "attachments" / "a.bin";
    // 200,004 bytes, more than three reads of 65,536: three full ones cover 196,608 bytes and a
    // last one takes 3,396. The differing tail sits in that last part, so a hash that stopped
    // early would not match.
    std::string attachment_bytes = std::string(200'000, 'a') + "tail";

    Template()
    {
        // Creating the attachment's folder creates the template directory above it as well, which
        // both files below need.
        stdfs::create_directories(attachment.parent_path());
        put_file(document, OLD_TEXT);
        put_file(attachment, attachment_bytes);
    }

    std::vector<tw::Attachment> attachments() const
    {
        // The digest is taken from the bytes in memory, not from the file, so a test that rewrites
        // the attachment on disk gets a mismatch. substr(7) drops the first seven characters of
        // the digest text, since Attachment::sha256 holds bare hex digits.
        return { { attachment, template_package_broker::sha256_digest(attachment_bytes).substr(7) } };
    }

    // Const although it changes the disk: the members hold only paths and the original bytes. A
    // test that needs another new text calls tw::commit directly.
    template_package_broker::Result<stdfs::path> commit(std::string_view expected, std::vector<tw::Attachment> const& with,
        file_io::Fs& fs = file_io::default_fs()) const
    {
        return tw::commit(fs, document, expected, NEW_TEXT, with);
    }
};

TEST(TemplateWrite, a_commit_from_the_current_text_replaces_it_and_keeps_the_old_text_as_the_one_backup)
{
    Template t;
    auto const backup = t.commit(OLD_TEXT, t.attachments());
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(text_of(t.document), NEW_TEXT);
    EXPECT_EQ(backup->parent_path(), t.dir);
    // The process id in the name is checked literally, so the naming scheme cannot change without
    // this test noticing.
    EXPECT_TRUE(backup->filename().string().starts_with(".template-sync-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(backup->extension(), ".backup");
    EXPECT_EQ(text_of(*backup), OLD_TEXT);
    // The empty suffix lists temporaries too, so this one line shows both that there is a single
    // backup and that no temporary is left.
    EXPECT_EQ(sync_files_in(t.dir, ""), std::vector<std::string> { backup->filename().string() });
}

// Each case arranges the disk, builds its attachments and only then takes the snapshot to compare
// with. That order matters because building the attachments may itself add an entry: the FIFO case
// creates "pipe" in the template directory.
TEST(TemplateWrite, refusals_leave_the_document_and_the_directory_as_they_were)
{
    struct Case {
        char const* what;
        std::function<void(Template&)> arrange;
        std::function<std::vector<tw::Attachment>(Template const&)> attachments;
        std::string expected_text;
        std::string error;
    };
    // The same digest value in other letters; it has to be refused because digests are compared
    // byte for byte.
    auto const upper = [](Template const& t) {
        auto with = t.attachments();
        std::transform(with[0].sha256.begin(), with[0].sha256.end(), with[0].sha256.begin(), ::toupper);
        return with;
    };
    auto const missing_attachment = [](Template const& t) {
        return std::vector<tw::Attachment> { { t.dir / "attachments" / "none.bin", std::string(64, '0') } };
    };
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so an open
    // that blocks would hang the test instead of answering EINVAL.
    auto const fifo_attachment = [](Template const& t) {
        EXPECT_EQ(::mkfifo((t.dir / "pipe").c_str(), 0600), 0);
        return std::vector<tw::Attachment> { { t.dir / "pipe", std::string(64, '0') } };
    };
    auto const directory_attachment = [](Template const& t) {
        return std::vector<tw::Attachment> { { t.dir / "attachments", std::string(64, '0') } };
    };
    auto const own = [](Template const& t) { return t.attachments(); };
    using namespace template_package_broker;
    // "é" precomposed on disk, decomposed in the page's text.
    std::string const nfc = "caf\xC3\xA9\n";
    // Both texts look alike on screen, but the first is 6 bytes long and this one 7, so an exact
    // comparison has to refuse it.
    std::string const nfd = "cafe\xCC\x81\n";
    Case const cases[] = {
        { "changed outside", [](Template&) {}, own, "an older text\n", std::string(tw::DOCUMENT_CHANGED) },
        { "NFD text for an NFC file", [&](Template& t) { put_file(t.document, nfc); }, own, nfd,
            std::string(tw::DOCUMENT_CHANGED) },
        { "attachment changed", [](Template& t) { put_file(t.attachment, "other"); }, own, OLD_TEXT,
            std::string(tw::ATTACHMENT_CHANGED) },
        { "upper-case digest", [](Template&) {}, upper, OLD_TEXT, std::string(tw::ATTACHMENT_CHANGED) },
        { "missing attachment", [](Template&) {}, missing_attachment, OLD_TEXT, os_error_text(ENOENT) },
        { "FIFO attachment", [](Template&) {}, fifo_attachment, OLD_TEXT, os_error_text(EINVAL) },
        { "directory attachment", [](Template&) {}, directory_attachment, OLD_TEXT, os_error_text(EINVAL) },
        { "missing document", [](Template& t) { stdfs::remove(t.document); }, own, OLD_TEXT, os_error_text(ENOENT) },
        { "document is a link",
            [](Template& t) {
                // The link leads to a file that holds exactly the expected text, so the refusal
                // can only come from the link itself and not from a text mismatch.
                stdfs::rename(t.document, t.dir / "real.md");
                stdfs::create_symlink("real.md", t.document);
            },
            own, OLD_TEXT, std::string(tw::SYMLINK_REJECTED) },
        { "document is a FIFO",
            [](Template& t) {
                stdfs::remove(t.document);
                EXPECT_EQ(::mkfifo(t.document.c_str(), 0600), 0);
            },
            own, OLD_TEXT, os_error_text(EINVAL) },
    };
    for (auto const& c : cases) {
        Template t;
        c.arrange(t);
        auto const with = c.attachments(t);
        auto const before = sorted_names_in(t.dir);
        // symlink_status does not follow links, so a link, a FIFO and a missing document all give
        // an empty text here and skip the comparison below. Reading the FIFO through text_of could
        // block.
        auto const document_before = stdfs::is_regular_file(stdfs::symlink_status(t.document)) ? text_of(t.document) : "";
        auto const answer = t.commit(c.expected_text, with);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error(), c.error) << c.what;
        EXPECT_EQ(sorted_names_in(t.dir), before) << c.what;
        if (!document_before.empty()) {
            EXPECT_EQ(text_of(t.document), document_before) << c.what;
        }
    }
}

// The target lies outside the template directory and holds the expected text. A commit that
// followed the link would find nothing to object to and would change a file elsewhere, which the
// checks on the target and on the link rule out.
TEST(TemplateWrite, a_linked_document_leaves_the_link_and_its_target_untouched)
{
    Template t;
    auto const target = t.tmp.path() / "elsewhere.md";
    put_file(target, OLD_TEXT);
    stdfs::remove(t.document);
    stdfs::create_symlink(target, t.document);
    EXPECT_EQ(t.commit(OLD_TEXT, {}).error(), tw::SYMLINK_REJECTED);
    EXPECT_EQ(text_of(target), OLD_TEXT);
    EXPECT_TRUE(stdfs::is_symlink(t.document));
}

// The commit lock is held while attachments are read, so a commit stuck on the FIFO would hold up
// every later one. The second commit also shows that an ordinary failure releases the lock without
// breaking it.
TEST(TemplateWrite, a_fifo_attachment_fails_at_once_and_the_next_commit_succeeds)
{
    Template t;
    ASSERT_EQ(::mkfifo((t.dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(t.commit(OLD_TEXT, { { t.dir / "pipe", std::string(64, '0') } }).error(),
        template_package_broker::os_error_text(EINVAL));
    auto const next = t.commit(OLD_TEXT, t.attachments());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(text_of(t.document), NEW_TEXT);
}

TEST(TemplateWrite, any_case_of_either_name_commits_and_a_path_without_a_parent_is_refused)
{
    for (char const* name : { "WORKFLOW.md", "workflow.MD", "Template.Md" }) {
        Template t;
        auto const document = t.dir / name;
        stdfs::remove(t.document);
        put_file(document, OLD_TEXT);
        EXPECT_TRUE(tw::commit(file_io::default_fs(), document, OLD_TEXT, NEW_TEXT, {})) << name;
        EXPECT_EQ(text_of(document), NEW_TEXT) << name;
    }
    // A bare file name has an empty parent path, so it is refused even though it could name a file
    // in the working directory.
    EXPECT_EQ(tw::commit(file_io::default_fs(), "TEMPLATE.md", OLD_TEXT, NEW_TEXT, {}).error(), tw::NO_PARENT);
}

// Pruning goes by file name and type, not by the document a backup came from, so the files planted
// here cover a backup of another document, a stale temporary, a link named like a backup, and a
// name that contains the prefix without starting with it.
TEST(TemplateWrite, a_second_commit_prunes_every_older_backup_and_stale_temporary_of_the_directory_but_no_link)
{
    Template t;
    auto const workflow_backup = t.dir / ".template-sync-1-1-0.backup";
    auto const temporary = t.dir / ".template-sync-1-1-1.tmp";
    auto const linked = t.dir / ".template-sync-1-1-2.backup";
    auto const named_alike = t.dir / "x.template-sync-1-1-3.backup";
    put_file(workflow_backup, "older WORKFLOW.md");
    put_file(temporary, "partial");
    put_file(named_alike, "kept");
    // The link points at the temporary that the first commit deletes, so it ends up dangling. That
    // is why the check below uses is_symlink: exists() follows the link and would answer false.
    stdfs::create_symlink(temporary, linked);
    auto const first = t.commit(OLD_TEXT, {});
    ASSERT_TRUE(first);
    // Starts from NEW_TEXT, which the first commit left in the document; the second backup
    // therefore holds NEW_TEXT, and the first backup with OLD_TEXT is pruned.
    auto const second = tw::commit(file_io::default_fs(), t.document, NEW_TEXT, "third\n", {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(text_of(*second), NEW_TEXT);
    EXPECT_FALSE(stdfs::exists(*first));
    EXPECT_FALSE(stdfs::exists(workflow_backup));
    auto kept = std::vector<std::string> { second->filename().string(), linked.filename().string() };
    // Which name sorts first depends on the process id inside the new backup's name, so the
    // expected list is sorted the way the directory listing is.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(sync_files_in(t.dir, ".backup"), kept);
    EXPECT_FALSE(stdfs::exists(temporary)) << "a crashed commit's temporary goes with the next commit";
    EXPECT_TRUE(stdfs::is_symlink(linked));
    EXPECT_EQ(text_of(named_alike), "kept");
}

// A text or an attachment changed by another writer between the first checks
// and the exchange: the exchange is undone and the other writer's text stays.
TEST(TemplateWrite, a_change_just_before_the_exchange_is_caught_and_the_exchange_undone)
{
    struct Case {
        char const* what;
        std::function<void(Template const&)> change;
        std::string_view error;
        std::function<std::string(Template const&)> document_after;
    } const cases[] = {
        { "document", [](Template const& t) { put_file(t.document, "theirs\n"); }, tw::DOCUMENT_CHANGED,
            [](Template const&) { return std::string("theirs\n"); } },
        { "attachment", [](Template const& t) { put_file(t.attachment, "theirs"); }, tw::ATTACHMENT_CHANGED,
            [](Template const&) { return OLD_TEXT; } },
    };
    for (auto const& c : cases) {
        Template t;
        std::size_t exchange_step = 0;
        {
            // A trial commit on a separate template counts the steps up to the exchange. It has
            // the same content and attachments as the real run, so the number found here holds
            // there too.
            Template probe;
            file_io::FaultFs counting(file_io::default_fs());
            ASSERT_TRUE(probe.commit(OLD_TEXT, probe.attachments(), counting));
            auto const names = counting.step_names();
            // Steps count from 1 and the vector from 0: if "renameat2" were at index 4, the
            // exchange would be step 5 and the change would be made after step 4. If the name is
            // absent, the result is one more than the size and the assertion below fails.
            exchange_step = static_cast<std::size_t>(std::find(names.begin(), names.end(), "renameat2") - names.begin()) + 1;
            ASSERT_LE(exchange_step, names.size());
        }
        file_io::FaultFs fs(file_io::default_fs());
        // By this step the first checks have passed, so only the check after the exchange can
        // notice the change.
        fs.after_step(exchange_step - 1, [&] { c.change(t); });
        auto const answer = t.commit(OLD_TEXT, t.attachments(), fs);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error(), c.error) << c.what;
        // Undoing the exchange returns whatever it displaced: the other writer's text in the
        // document case, OLD_TEXT in the attachment case.
        EXPECT_EQ(text_of(t.document), c.document_after(t)) << c.what;
        EXPECT_EQ(sync_files_in(t.dir, ""), std::vector<std::string> {}) << c.what;
    }
}

// A file system without RENAME_EXCHANGE.
class NoExchangeFs final : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    // Refuses without touching either file, as a file system lacking the operation does; the calls
    // not overridden go to the wrapped file system, so the fallback works on real files.
    base::Result<void> rename_exchange(stdfs::path const&, stdfs::path const& b) override
    {
        return std::unexpected(file_io::fs_error("renameat2", b, EINVAL));
    }
};

TEST(TemplateWrite, without_an_exchange_the_document_is_moved_aside_and_the_new_text_linked_in)
{
    Template t;
    NoExchangeFs fs(file_io::default_fs());
    auto const backup = t.commit(OLD_TEXT, t.attachments(), fs);
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(text_of(t.document), NEW_TEXT);
    EXPECT_EQ(text_of(*backup), OLD_TEXT);
    EXPECT_EQ(sync_files_in(t.dir, ""), std::vector<std::string> { backup->filename().string() });
    // The document now holds NEW_TEXT, so starting from OLD_TEXT is refused on this path as well,
    // and the document must still be there under its own name afterwards.
    EXPECT_EQ(tw::commit(fs, t.document, OLD_TEXT, "x", {}).error(), tw::DOCUMENT_CHANGED);
    EXPECT_EQ(text_of(t.document), NEW_TEXT);
}


// After the exchange the displaced text cannot be read back, and the exchange
// back fails too: the new text stays, and the answer and the disk agree.
class TwoFaultsFs final : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    base::Result<void> rename_exchange(stdfs::path const& a, stdfs::path const& b) override
    {
        if (m_exchanged)
            return std::unexpected(file_io::fs_error("renameat2", b, EIO));
        // Only a successful exchange arms the faults, so the commit gets through its first checks
        // and its first exchange undisturbed.
        auto done = target().rename_exchange(a, b);
        m_exchanged = done.has_value();
        return done;
    }
    base::Result<std::size_t> read(int fd, std::span<char> buffer) override
    {
        // Fails one read only, the first after the exchange; later reads work again, so the commit
        // can still clean up.
        if (m_exchanged && !m_read_failed) {
            m_read_failed = true;
            return std::unexpected(file_io::fs_error("read", {}, EIO));
        }
        return target().read(fd, buffer);
    }

private:
    bool m_exchanged = false;
    bool m_read_failed = false;
};

TEST(TemplateWrite, a_save_whose_check_and_exchange_back_both_fail_says_it_went_through_and_leaves_no_temporary)
{
    Template t;
    // An older backup that the commit has to prune even though it answers an error; the count of
    // one backup below depends on it.
    put_file(t.dir / ".template-sync-1-1-0.backup", "older");
    TwoFaultsFs fs(file_io::default_fs());
    auto const answer = t.commit(OLD_TEXT, t.attachments(), fs);
    ASSERT_FALSE(answer);
    using template_package_broker::os_error_text;
    // The error text appears twice, for the failed check and for the failed exchange back; both
    // faults use EIO, so the two halves read the same.
    EXPECT_EQ(answer.error(),
        std::string(tw::SAVED_BUT) + "its previous text could not be checked or put back: " + os_error_text(EIO) + "; "
            + os_error_text(EIO));
    EXPECT_EQ(text_of(t.document), NEW_TEXT);
    EXPECT_EQ(sync_files_in(t.dir, ".tmp"), std::vector<std::string> {});
    auto const backups = sync_files_in(t.dir, ".backup");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(text_of(t.dir / backups.front()), OLD_TEXT);
    // The page saved NEW_TEXT; the next save starts from it.
    ASSERT_TRUE(tw::commit(file_io::default_fs(), t.document, NEW_TEXT, "next\n", {}));
}

class UnflushedFs final : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    // Only the flush of the directory fails; flushing the temporary file still works, so the
    // commit reaches the point where the new text is in place.
    base::Result<void> sync_dir(stdfs::path const& dir) override { return std::unexpected(file_io::fs_error("fsync", dir, EIO)); }
};

TEST(TemplateWrite, a_save_whose_folder_cannot_be_flushed_says_so_and_keeps_the_new_text)
{
    for (bool exchange : { true, false }) {
        SCOPED_TRACE(exchange ? "exchanged" : "linked");
        Template t;
        UnflushedFs unflushed(file_io::default_fs());
        // Wraps the failing file system rather than the default one, so the linking run meets both
        // faults: no exchange and no directory flush.
        NoExchangeFs linking(unflushed);
        // The cast gives both branches of the conditional the common type Fs&; two different
        // wrapper classes would not compile here.
        auto const answer = t.commit(OLD_TEXT, t.attachments(), exchange ? static_cast<file_io::Fs&>(unflushed) : linking);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(),
            std::string(tw::SAVED_BUT) + "flushing its folder failed: " + template_package_broker::os_error_text(EIO));
        EXPECT_EQ(text_of(t.document), NEW_TEXT);
        auto const backups = sync_files_in(t.dir, ".backup");
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(text_of(t.dir / backups.front()), OLD_TEXT);
        EXPECT_EQ(sync_files_in(t.dir, ".tmp"), std::vector<std::string> {});
    }
}

// (a) a failed step answers its error and leaves the old text; (b) after a
// power cut at any step the document holds the old or the new text whole,
// and the old text is in the document or a ".template-sync-" file; (c) the
// next commit from whatever the document holds succeeds.
file_io::StepLoop template_write_loop()
{
    // The flags are shared pointers because the lambdas outlive this function inside the returned
    // loop, and what the operation records must be visible to the invariant.
    auto failed = std::make_shared<bool>(false);
    auto saved_anyway = std::make_shared<bool>(false);
    // 100,000 bytes take two reads, 65,536 and 34,464, so a fault can also fall between the parts
    // of one attachment.
    std::string const attachment_bytes(100'000, 'z');
    auto const digest = template_package_broker::sha256_digest(attachment_bytes).substr(7);
    file_io::StepLoop loop;
    loop.prepare = [attachment_bytes](stdfs::path const& root) {
        stdfs::create_directories(root / "t");
        put_file(root / "t" / "TEMPLATE.md", OLD_TEXT);
        put_file(root / "t" / "a.bin", attachment_bytes);
        // Gives the commit an older backup to prune, so that the deletion is among the steps that
        // get failed or cut off.
        put_file(root / "t" / ".template-sync-1-1-0.backup", "older");
    };
    loop.operation = [digest, failed, saved_anyway](file_io::Fs& fs, stdfs::path const& root) -> std::optional<std::string> {
        auto const answer = tw::commit(fs, root / "t" / "TEMPLATE.md", OLD_TEXT, NEW_TEXT, { { root / "t" / "a.bin", digest } });
        *failed = !answer;
        *saved_anyway = !answer && answer.error().starts_with(tw::SAVED_BUT);
        if (!answer)
            return answer.error();
        return std::nullopt;
    };
    // Answers an empty text when all holds, otherwise what is broken. The trial commit has to come
    // last, because it rewrites the document and prunes backups that the checks before it look at.
    loop.invariant = [failed, saved_anyway](stdfs::path const& root) -> std::string {
        auto const document = root / "t" / "TEMPLATE.md";
        auto const text = text_of(document);
        if (text != OLD_TEXT && text != NEW_TEXT)
            return "the document holds " + text;
        // A failure that begins with SAVED_BUT is the one kind that may leave the new text in
        // place.
        if (*failed && text != OLD_TEXT && !*saved_anyway)
            return "a reported failure left the new text";
        bool old_kept = text == OLD_TEXT;
        // The empty suffix counts a temporary as well as a backup, since after a cut the old text
        // may still sit under the temporary's name.
        for (auto const& name : sync_files_in(root / "t", ""))
            old_kept = old_kept || text_of(root / "t" / name) == OLD_TEXT;
        if (!old_kept)
            return "the old text is gone";
        // Uses the default file system, without faults, and takes the text just read as its
        // starting point, so a refusal here means that the leftovers block further saves.
        if (auto next = tw::commit(file_io::default_fs(), document, text, "next\n", {}); !next)
            return "the next commit answered " + next.error();
        return {};
    };
    // A commit cut off by a power cut has answered nobody, so the rule about reported failures
    // must not apply. saved_anyway can stay as it is: it is read only while failed is set.
    loop.after_power_cut = [failed] { *failed = false; };
    using template_package_broker::os_error_text;
    // Each error may arrive bare or behind PUBLISH_FAILED, which makes six texts; the directory
    // flush below adds a seventh.
    for (int err : { EIO, ENOSPC, EEXIST }) {
        loop.allowed_errors.push_back(os_error_text(err));
        loop.allowed_errors.push_back(std::string(tw::PUBLISH_FAILED) + os_error_text(err));
    }
    loop.allowed_errors.push_back(std::string(tw::SAVED_BUT) + "flushing its folder failed: " + os_error_text(EIO));
    loop.done = [](stdfs::path const& root) -> std::string {
        auto const text = text_of(root / "t" / "TEMPLATE.md");
        return text == NEW_TEXT ? std::string() : "the document holds " + text;
    };
    return loop;
}

TEST(TemplateWrite, every_step_failed_or_cut_off_leaves_a_whole_document_and_the_old_text)
{
    auto const broken = file_io::run_step_loop(template_write_loop());
    // Reports each broken step as its own failure instead of stopping at the first.
    for (auto const& what : broken)
        ADD_FAILURE() << what;
}

TEST(TemplateWrite, every_flush_of_a_commit_is_needed)
{
    // Builds a loop of its own, as the test above does, because the flags are shared by all
    // lambdas of one loop.
    EXPECT_EQ(file_io::unshown_flushes(template_write_loop()), std::vector<std::string> {});
}

// Every later commit of the process refuses once one has ended by an
// exception; run in a child so the rest of this program keeps its lock.
class ThrowingFs final : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    // Throws from inside the commit while the lock is held, which is what breaks the lock.
    base::Result<struct stat> lstat(stdfs::path const&) override { throw std::runtime_error("lstat blew up"); }
};

TEST(TemplateWriteDeathTest, a_commit_that_ends_by_an_exception_poisons_the_lock)
{
    // The threadsafe style runs the test program anew for the child instead of only forking it, so
    // the child starts with an unbroken lock whatever ran before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the second commit, on a working file system, answers
    // WRITER_LOCK_POISONED and the document still holds OLD_TEXT; anything else gives 1 and fails
    // the test.
    EXPECT_EXIT(
        {
            Template t;
            ThrowingFs throwing(file_io::default_fs());
            try {
                (void)t.commit(OLD_TEXT, {}, throwing);
            } catch (std::runtime_error const&) {
            }
            auto const after = t.commit(OLD_TEXT, {});
            std::_Exit(!after && after.error() == tw::WRITER_LOCK_POISONED && text_of(t.document) == OLD_TEXT ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace template_write_test
