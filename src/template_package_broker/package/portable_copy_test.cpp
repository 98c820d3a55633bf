/*
 * Runs the portable copy on real directories under a temporary root. A Tree describes a directory
 * as a map from path to content: lay_out writes one to disk, the copy runs, and tree_below reads
 * the result back so that a whole target can be compared at once. What a Tree cannot express, such
 * as links, FIFOs, sockets and device nodes, is added by hand after lay_out. Cancellation is
 * tested through a filesystem wrapper that cancels at a chosen directory listing.
 */
#include "template_package_broker/package/portable_copy.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/store/execution_cancel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>

namespace portable_copy_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using file_io::put_file;

using Tree = std::map<std::string, std::string>;

// Every entry below `root` by its '/' path; directories read "<dir>".
Tree tree_below(stdfs::path const& root)
{
    Tree tree;
    // A target that was never made reads as an empty tree instead of throwing from the iterator.
    if (!stdfs::exists(root))
        return tree;
    for (auto const& entry : stdfs::recursive_directory_iterator(root)) {
        auto const rel = entry.path().lexically_relative(root).generic_string();
        tree[rel] = entry.is_directory() ? "<dir>" : *file_io::default_fs().read_file(entry.path());
    }
    return tree;
}

// The reverse of tree_below. Parents are made from the file paths, so a tree needs a "<dir>" entry
// only for a directory that holds nothing. The expected trees, in contrast, must name every
// directory, since tree_below reports them all.
void lay_out(stdfs::path const& root, Tree const& tree)
{
    for (auto const& [path, content] : tree) {
        if (content == "<dir>") {
            stdfs::create_directories(root / path);
        } else {
            stdfs::create_directories((root / path).parent_path());
            put_file(root / path, content);
        }
    }
}

// Holds fields that are dropped and fields that stay. In the copy, version and the retirement list
// are gone, sha256 has become null, and the title and the attachment's path are unchanged. The
// retirement list is written as a YAML block here and as a one-line list in WORKFLOW_MD, so both
// spellings are read.
std::string const TEMPLATE_MD = "---\n"
                                "version: 3\n"
                                "title: Weekly\n"
                                "attachments:\n"
                                "  - path: attachments/report.pdf\n"
                                "    sha256: abc\n"
                                "local_retired_attachment_paths:\n"
                                "  - attachments/old.pdf\n"
                                "---\n"
                                "Body\n";
// Both of its fields are dropped, which leaves an empty front matter: the two "---" lines stay and
// the body follows.
std::string const WORKFLOW_MD = "---\nlocal_retired_attachment_paths: [\"attachments/sub/w.txt\"]\npublisher: x\n---\nSteps\n";

// Retirements from both markdown files apply to one walk: old.pdf is named by TEMPLATE.md and
// sub/w.txt by WORKFLOW.md. The nested attachments/sub/TEMPLATE.md has to arrive byte for byte,
// because only the top-level markdown is rewritten.
TEST(PortableCopy, only_portable_content_travels_retired_attachments_stay_and_markdown_loses_its_lineage)
{
    file_io::ScopedTempDir tmp;
    auto const source = tmp.path() / "source";
    lay_out(source, {
        { "TEMPLATE.md", TEMPLATE_MD },
        { "WORKFLOW.md", WORKFLOW_MD },
        { "manifest.json", "{}" },
        { "template-dependencies.json", "{\"dependencies\":[]}" },
        { "template-instance.json", "{}" },
        { ".template-import-baseline.json", "{}" },
        { "notes.txt", "local" },
        { "attachments/report.pdf", "pdf" },
        { "attachments/old.pdf", "old" },
        { "attachments/sub/w.txt", "retired by the workflow" },
        { "attachments/sub/TEMPLATE.md", TEMPLATE_MD },
        { "attachments/empty", "<dir>" },
        { "dependencies/dep_skill_a/SKILL.md", "skill" },
        { "private/deep/file", "x" },
        { "TEMPLATE.md.bak", "x" },
    });
    // A FIFO inside a directory that is not portable is never reached.
    ASSERT_EQ(::mkfifo((source / "private" / "deep" / "fifo").c_str(), 0600), 0);
    ::chmod((source / "attachments" / "report.pdf").c_str(), 0640);

    // Neither "staging" nor "copy" exists yet, so the copy has to make the target together with
    // its parent.
    auto const target = tmp.path() / "staging" / "copy";
    ASSERT_EQ(copy_portable_template_content(file_io::default_fs(), source, target), Result<void>());
    // Compared as a whole, so an extra entry fails the test just as a missing one does. The local
    // files, the private directory and TEMPLATE.md.bak are absent because they are not portable.
    EXPECT_EQ(tree_below(target), (Tree {
                                      { "TEMPLATE.md", "---\ntitle: Weekly\nattachments:\n  - path: attachments/report.pdf\n    sha256: null\n---\nBody\n" },
                                      { "WORKFLOW.md", "---\n---\nSteps\n" },
                                      { "manifest.json", "{}" },
                                      { "template-dependencies.json", "{\"dependencies\":[]}" },
                                      { "attachments", "<dir>" },
                                      { "attachments/report.pdf", "pdf" },
                                      { "attachments/sub", "<dir>" },
                                      { "attachments/sub/TEMPLATE.md", TEMPLATE_MD },
                                      { "attachments/empty", "<dir>" },
                                      { "dependencies", "<dir>" },
                                      { "dependencies/dep_skill_a", "<dir>" },
                                      { "dependencies/dep_skill_a/SKILL.md", "skill" },
                                  }));
    struct stat st;
    ASSERT_EQ(::stat((target / "attachments" / "report.pdf").c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries. An attachment keeps the mode
    // of its source, here the 0640 set above.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The front matter and the directory may spell one name in different Unicode forms, so the match
// must not depend on which side is composed.
TEST(PortableCopy, a_retired_path_matches_its_file_in_either_normal_form)
{
    // The same visible name twice: C3 A9 is the single code point U+00E9, while the other is a
    // plain "e" followed by CC 81, the combining accent U+0301.
    std::string const composed = "attachments/\xC3\xA9.txt";
    std::string const decomposed = "attachments/e\xCC\x81.txt";
    for (auto const& [named, stored] : { std::pair { decomposed, composed }, std::pair { composed, decomposed } }) {
        file_io::ScopedTempDir tmp;
        // The second retired path, absent.txt, has no file behind it, and that is not an error.
        lay_out(tmp.path() / "source", {
            { "TEMPLATE.md", "---\nlocal_retired_attachment_paths: [\"" + named + "\", \"attachments/absent.txt\"]\n---\n" },
            { stored, "retired" },
            { "attachments/kept.txt", "kept" },
        });
        ASSERT_EQ(copy_portable_template_content(file_io::default_fs(), tmp.path() / "source", tmp.path() / "target"), Result<void>());
        auto const copied = tree_below(tmp.path() / "target");
        // Looked up by the stored bytes, the only spelling under which the file could have been
        // copied.
        EXPECT_FALSE(copied.contains(stored));
        EXPECT_TRUE(copied.contains("attachments/kept.txt"));
    }
}

TEST(PortableCopy, what_cannot_be_copied_safely_ends_the_copy_with_its_code)
{
    // The entries a Tree cannot hold. The switch below makes them after the case's tree is laid
    // out, because some need a file or directory from it.
    enum class Special { None, TopLink, DeepLink, TopFifo, AttachmentFifo, MarkdownFifo, MarkdownLink, DependencySocket, TopDevice };
    struct Case {
        char const* what;
        Tree tree;
        Special special;
        // Compared as a prefix, which leaves room for an error that carries more text after its
        // code.
        std::string error;
    } const cases[] = {
        { "a link at the top", { { "TEMPLATE.md", "x" } }, Special::TopLink, std::string(SYMLINK_FORBIDDEN) },
        { "a link inside attachments", { { "attachments/a", "x" } }, Special::DeepLink, std::string(SYMLINK_FORBIDDEN) },
        { "a FIFO at the top, not portable", {}, Special::TopFifo, std::string(NON_REGULAR_FILE) },
        { "a FIFO inside attachments", { { "attachments/a", "x" } }, Special::AttachmentFifo, std::string(NON_REGULAR_FILE) },
        { "TEMPLATE.md a FIFO", {}, Special::MarkdownFifo, std::string(STAGE_FAILED) },
        { "a socket deep in a dependency", { { "dependencies/s/x/f", "x" } }, Special::DependencySocket, std::string(NON_REGULAR_FILE) },
        { "a device node at the top", {}, Special::TopDevice, std::string(NON_REGULAR_FILE) },
        { "TEMPLATE.md a link", { { "real.md", "x" } }, Special::MarkdownLink, std::string(STAGE_FAILED) },
        { "TEMPLATE.md not UTF-8", { { "TEMPLATE.md", "\xFF\xFE" } }, Special::None, std::string(STAGE_FAILED) },
        { "WORKFLOW.md not UTF-8", { { "WORKFLOW.md", "ok\xC3" } }, Special::None, std::string(STAGE_FAILED) },
        { "two retirement fields",
            { { "TEMPLATE.md", "---\nlocal_retired_attachment_paths: []\nlocal_retired_attachment_paths: []\n---\n" } },
            Special::None, std::string(MANIFEST_INVALID) },
        { "a retired path naming a directory",
            { { "TEMPLATE.md", "---\nlocal_retired_attachment_paths: [\"attachments/dir\"]\n---\n" }, { "attachments/dir/f", "x" } },
            Special::None, std::string(PATH_INVALID) },
        { "a component that is not UTF-8", { { "attachments/\xFF", "x" } }, Special::None, std::string(PATH_INVALID) },
        { "a path too deep for a package", { { "attachments/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p", "x" } }, Special::None,
            "template.package.path_depth_exceeded" },
    };
    for (auto const& c : cases) {
        file_io::ScopedTempDir tmp;
        auto const source = tmp.path() / "source";
        // Several cases have an empty tree, for which lay_out makes nothing, yet the special entry
        // needs a directory to go into.
        stdfs::create_directories(source);
        lay_out(source, c.tree);
        switch (c.special) {
        case Special::None:
            break;
        case Special::TopLink:
            // The link points to an existing regular file, so the copy can fail only because it is
            // a link and not because it dangles.
            stdfs::create_symlink(source / "TEMPLATE.md", source / "zz-link");
            break;
        case Special::DeepLink:
            stdfs::create_symlink(source / "attachments" / "a", source / "attachments" / "b");
            break;
        case Special::TopFifo:
            ::mkfifo((source / "queue").c_str(), 0600);
            break;
        case Special::AttachmentFifo:
            ::mkfifo((source / "attachments" / "queue").c_str(), 0600);
            break;
        // Nothing ever opens this FIFO for writing, so a blocking open would hang the test. The
        // markdown is read before the walk, which is why the code is STAGE_FAILED and not
        // NON_REGULAR_FILE.
        case Special::MarkdownFifo:
            ::mkfifo((source / "TEMPLATE.md").c_str(), 0600);
            break;
        case Special::MarkdownLink:
            // real.md is valid text, so following the link would succeed. The first reading
            // refuses it with STAGE_FAILED, before the walk could report SYMLINK_FORBIDDEN.
            stdfs::create_symlink(source / "real.md", source / "TEMPLATE.md");
            break;
        case Special::DependencySocket: {
            // Binding is what creates the socket's entry in the directory, and it stays there
            // after the descriptor is closed.
            int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (source / "dependencies/s/x/sock").c_str());
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
            break;
        }
        // The continue belongs to the loop over the cases, so a run that cannot make the node
        // skips this case instead of failing it.
        case Special::TopDevice:
            // Device nodes need root, which CI has.
            if (::mknod((source / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
                continue;
            break;
        }
        auto copied = copy_portable_template_content(file_io::default_fs(), source, tmp.path() / "target");
        // An assertion and not an expectation, because the next line reads the error, which a
        // successful result does not have.
        ASSERT_FALSE(copied) << c.what;
        EXPECT_TRUE(copied.error().starts_with(c.error)) << c.what << ": " << copied.error();
    }
}

// Without a closing "---" the retirement list has no effect and old.pdf is copied. The rewrite
// still drops the version line but leaves the retirement line in place, as the expected text
// shows.
TEST(PortableCopy, an_unclosed_front_matter_retires_nothing_and_a_template_without_markdown_copies_the_rest)
{
    file_io::ScopedTempDir tmp;
    lay_out(tmp.path() / "source", {
        { "TEMPLATE.md", "---\nversion: 1\nlocal_retired_attachment_paths: [\"attachments/old.pdf\"]\n" },
        { "attachments/old.pdf", "old" },
    });
    ASSERT_EQ(copy_portable_template_content(file_io::default_fs(), tmp.path() / "source", tmp.path() / "target"), Result<void>());
    EXPECT_EQ(tree_below(tmp.path() / "target"), (Tree {
                                                     { "TEMPLATE.md", "---\nlocal_retired_attachment_paths: [\"attachments/old.pdf\"]\n" },
                                                     { "attachments", "<dir>" },
                                                     { "attachments/old.pdf", "old" },
                                                 }));

    // With neither markdown file present both reads give none, the retired set stays empty and the
    // walk copies the rest.
    file_io::ScopedTempDir bare;
    lay_out(bare.path() / "source", { { "manifest.json", "{}" } });
    ASSERT_EQ(copy_portable_template_content(file_io::default_fs(), bare.path() / "source", bare.path() / "target"), Result<void>());
    EXPECT_EQ(tree_below(bare.path() / "target"), (Tree { { "manifest.json", "{}" } }));
}

// Cancels the scope at the n-th directory listing.
class CancellingFs : public file_io::FsWrapper {
public:
    // The handle is taken by value. The test relies on the copy and the one given to the scope
    // standing for the same cancellation.
    CancellingFs(file_io::Fs& target, execution_cancel::Cancellation cancellation, int at_listing)
        : FsWrapper(target)
        , m_cancellation(std::move(cancellation))
        , m_at(at_listing)
    {
    }
    base::Result<std::vector<std::string>> list_dir(std::filesystem::path const& dir) override
    {
        // Listings count from 1. The cancel is set before the real listing, which still succeeds,
        // so it is the copy's own check at the next entry that has to notice it.
        if (++m_listings == m_at)
            m_cancellation.cancel();
        return FsWrapper::list_dir(dir);
    }

private:
    execution_cancel::Cancellation m_cancellation;
    int m_at;
    int m_listings = 0;
};

TEST(PortableCopy, a_cancel_ends_the_copy_at_the_next_entry)
{
    file_io::ScopedTempDir tmp;
    lay_out(tmp.path() / "source", { { "attachments/a", "a" }, { "attachments/b", "b" }, { "manifest.json", "{}" } });
    // Listing 1 is the source itself and listing 2 is attachments, the only directory below it. In
    // the second round target/attachments has already been made when the cancel comes, but no file
    // in it has been copied.
    for (int at : { 1, 2 }) {
        execution_cancel::Cancellation cancellation;
        CancellingFs fs(file_io::default_fs(), cancellation, at);
        // A target for each round, so that what the first leaves behind cannot affect the second.
        auto const target = tmp.path() / ("target-" + std::to_string(at));
        auto outcome = execution_cancel::scope(cancellation, [&]() -> Result<nlohmann::json> {
            TRY(copy_portable_template_content(fs, tmp.path() / "source", target));
            // The scope takes a callable that returns JSON. The value is empty because only the
            // error matters here.
            return nlohmann::json();
        });
        EXPECT_EQ(outcome, fail(CANCELLED)) << at;
        // manifest.json is not checked: the order of a listing is not fixed, so in the second
        // round it may have been copied before attachments was entered.
        EXPECT_FALSE(stdfs::exists(target / "attachments" / "a")) << at;
    }
}

} // namespace portable_copy_test
