/*
 * Tests template_commit_update from the page's side, on real files in a temporary folder.
 * CommitFixture lays out a writable workspace, a readable folder and an ungranted one, and its
 * commit method sends the command through the command table. The tests cover a save with its
 * backup, refusals that must leave the files as they were, and malformed dependencies that are
 * turned away while the arguments are read.
 */
#include "app/dispatch/test_support.h"
#include "fs/fs.h"
#include "fs/scoped_temp_dir.h"
#include "renderer_fs/access_checks.h"
#include "renderer_fs/access_paths.h"
#include "template_package_broker/store/digest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace template_commit_commands_test {

namespace stdfs = std::filesystem;
using file_io::put_file;

// Both the starting content of the documents and the expected text sent with most commits, so a
// refusal in those tests is not caused by a mismatch between the two.
std::string const OLD_TEXT = "---\ntitle: Notes\n---\nold\n";

// A file that cannot be read gives "<missing>", so the comparison fails with a readable value and
// the test goes on.
std::string read_text(stdfs::path const& path) { return file_io::default_fs().read_file(path).value_or("<missing>"); }

// Drops the seven characters that precede the hex digits, because the command takes the bare
// digest of an attachment.
std::string sha256_hex(std::string_view bytes) { return template_package_broker::sha256_digest(bytes).substr(7); }

// A workspace the page may write, a folder it may only read, and a folder it
// was granted nothing in.
struct CommitFixture {
    // Must stay the first member: the paths below are initialized from it in order, and it is
    // destroyed after them.
    file_io::ScopedTempDir tmp;
    // Resolved once, so that paths the command answers after following links compare equal to the
    // ones built here, even if the temporary folder is itself reached through a link.
    stdfs::path root = stdfs::canonical(tmp.path());
    stdfs::path workspace = root / "ws";
    stdfs::path readable = root / "read";
    stdfs::path outside = root / "outside";
    app::ManagedStates states;
    // Shared with states, so the grants made in the constructor are the ones the command checks.
    std::shared_ptr<RendererFsAccess> access = std::make_shared<RendererFsAccess>();

    CommitFixture()
    {
        for (auto const& dir : { workspace / "t", readable, outside })
            stdfs::create_directories(dir);
        put_file(workspace / "t" / "TEMPLATE.md", OLD_TEXT);
        put_file(readable / "a.txt", "attachment");
        put_file(outside / "TEMPLATE.md", OLD_TEXT);
        // Write access comes from the workspace root, and the next line adds the readable folder.
        // The outside folder is never mentioned to either, which is what makes it ungranted.
        EXPECT_TRUE(renderer_fs::renderer_fs_set_workspace_root(*access, workspace.string()));
        EXPECT_TRUE(renderer_fs::renderer_fs_allow_paths(*access, { { readable.string(), true } }));
        states.manage(access);
    }

    // Sends the path exactly as given, with no cleaning, so tests can pass odd spellings. Without
    // dependencies an empty list is sent, since the input is not optional.
    app::testing::Reply commit(stdfs::path const& path, std::string_view expected, std::string_view content,
        nlohmann::json dependencies = nlohmann::json::array())
    {
        nlohmann::json args { { "path", path.string() }, { "expected", expected }, { "content", content },
            { "dependencies", std::move(dependencies) } };
        return app::testing::call(app::testing::command_table(), states, "template_commit_update", args.dump());
    }
};

TEST(TemplateCommitCommand, a_granted_document_is_saved_and_the_backup_path_answered)
{
    CommitFixture f;
    auto const document = f.workspace / "t" / "TEMPLATE.md";
    // The path is sent with a leading space and a trailing newline, and the commit must still find
    // the document. The one dependency pairs the attachment's path with the digest of its current
    // content.
    auto const reply = f.commit(" " + document.string() + "\n", OLD_TEXT, "new\n",
        nlohmann::json::array({ nlohmann::json::array({ (f.readable / "a.txt").string(), sha256_hex("attachment") }) }));
    ASSERT_TRUE(reply.ok) << reply.value;
    auto const backup = stdfs::path(reply.value.get<std::string>());
    // The backup lies beside the document and holds the text from before the save, while the
    // document holds the new one.
    EXPECT_EQ(backup.parent_path(), f.workspace / "t");
    EXPECT_EQ(backup.extension(), ".backup");
    EXPECT_EQ(read_text(backup), OLD_TEXT);
    EXPECT_EQ(read_text(document), "new\n");

    // 10 * 1024 * 1024 is 10485760 characters, to show that a document of this size is saved
    // whole. The expected text is now "new\n", as the first commit left it.
    std::string const large(10 * 1024 * 1024, 'x');
    ASSERT_TRUE(f.commit(document, "new\n", large).ok);
    EXPECT_EQ(read_text(document), large);
}

TEST(TemplateCommitCommand, refusals_answer_their_text_and_write_nothing)
{
    // arrange prepares a fixture and returns the path to commit. The fixture's folders are unknown
    // while the table is built, so dependencies name their paths by the placeholders OUT, MISSING
    // and READ, which the loop replaces.
    struct Case {
        char const* what;
        std::function<stdfs::path(CommitFixture&)> arrange;
        nlohmann::json dependencies;
        std::string error;
    };
    // The returned function captures the pointer by value; it points at a string literal, so it
    // stays valid after this call.
    auto const in_workspace = [](char const* name) {
        return [name](CommitFixture& f) {
            put_file(f.workspace / "t" / name, OLD_TEXT);
            return f.workspace / "t" / name;
        };
    };
    // A document that could be saved, so in the rows using it only the attachment can cause the
    // refusal.
    auto const granted = [](CommitFixture& f) { return f.workspace / "t" / "TEMPLATE.md"; };
    std::string const no_entry = renderer_fs::os_error_text(ENOENT);
    // The texts show which check answers. The missing workflow.md gives the system's "no entry"
    // text and not "template manifest required", so that lower-case name passes the name check.
    Case const cases[] = {
        { "outside the write areas", [](CommitFixture& f) { return f.outside / "TEMPLATE.md"; }, nlohmann::json::array(),
            "renderer fs write access denied" },
        { "readable but not writable", [](CommitFixture& f) {
              put_file(f.readable / "TEMPLATE.md", OLD_TEXT);
              return f.readable / "TEMPLATE.md";
          },
            nlohmann::json::array(), "renderer fs write access denied" },
        { "a folder linked out of the workspace", [](CommitFixture& f) {
              // The path looks as if it lies in the workspace, but its folder leads outside, so
              // access has to be judged on the resolved location.
              stdfs::create_directory_symlink(f.outside, f.workspace / "out");
              return f.workspace / "out" / "TEMPLATE.md";
          },
            nlohmann::json::array(), "renderer fs write access denied" },
        { "a document linked out of the workspace", [](CommitFixture& f) {
              // The same with the document itself as the link: the name is acceptable and the
              // target is not.
              stdfs::create_symlink(f.outside / "TEMPLATE.md", f.workspace / "t" / "WORKFLOW.md");
              return f.workspace / "t" / "WORKFLOW.md";
          },
            nlohmann::json::array(), "renderer fs write access denied" },
        { "a linked document inside the workspace", [](CommitFixture& f) {
              // Link and target both lie in the workspace, so the write check passes and the
              // refusal is for the link as such.
              put_file(f.workspace / "t" / "real.md", OLD_TEXT);
              stdfs::create_symlink("real.md", f.workspace / "t" / "WORKFLOW.md");
              return f.workspace / "t" / "WORKFLOW.md";
          },
            nlohmann::json::array(), "template symlink rejected" },
        { "a link named otherwise to the document", [](CommitFixture& f) {
              // The name check goes by the path as sent: notes.md is refused although it leads to
              // TEMPLATE.md.
              stdfs::create_symlink("TEMPLATE.md", f.workspace / "t" / "notes.md");
              return f.workspace / "t" / "notes.md";
          },
            nlohmann::json::array(), "template manifest required" },
        { "README.md", in_workspace("README.md"), nlohmann::json::array(), "template manifest required" },
        { "TEMPLATE.md.bak", in_workspace("TEMPLATE.md.bak"), nlohmann::json::array(), "template manifest required" },
        { "a missing document", [](CommitFixture& f) { return f.workspace / "t" / "workflow.md"; }, nlohmann::json::array(),
            no_entry },
        { "a blank attachment path", granted, nlohmann::json::array({ nlohmann::json::array({ "", "" }) }), "path is required" },
        { "an attachment outside the grants", granted, nlohmann::json::array({ nlohmann::json::array({ "OUT", "0" }) }),
            "renderer fs access denied" },
        { "a missing attachment", granted, nlohmann::json::array({ nlohmann::json::array({ "MISSING", "0" }) }),
            "resolve path failed: " + no_entry },
        { "an attachment that changed", granted,
            nlohmann::json::array({ nlohmann::json::array({ "READ", std::string(64, '0') }) }),
            "template attachment changed during synchronization" },
    };
    for (auto const& c : cases) {
        // A new fixture for each case, so links and files made by one cannot affect the next.
        CommitFixture f;
        auto const path = c.arrange(f);
        auto dependencies = c.dependencies;
        // Edits the copy, as the table is const. For example ["OUT", "0"] becomes the full path of
        // the outside document followed by "0".
        for (auto& pair : dependencies) {
            if (pair[0] == "OUT")
                pair[0] = (f.outside / "TEMPLATE.md").string();
            else if (pair[0] == "MISSING")
                pair[0] = (f.readable / "none.txt").string();
            else if (pair[0] == "READ")
                pair[0] = (f.readable / "a.txt").string();
        }
        // Taken after arrange and before the commit, so arranged files are included and a backup
        // or temporary file left by a refusal would show as a new name.
        auto const before_workspace = file_io::sorted_names_in(f.workspace / "t");
        auto const reply = f.commit(path, OLD_TEXT, "new\n", dependencies);
        EXPECT_FALSE(reply.ok) << c.what;
        EXPECT_EQ(reply.value, c.error) << c.what;
        EXPECT_EQ(file_io::sorted_names_in(f.workspace / "t"), before_workspace) << c.what;
        EXPECT_EQ(read_text(f.outside / "TEMPLATE.md"), OLD_TEXT) << c.what;
        // Only the row with a link inside the workspace creates real.md; there the link's target
        // must be unchanged too.
        if (stdfs::exists(f.workspace / "t" / "real.md")) {
            EXPECT_EQ(read_text(f.workspace / "t" / "real.md"), OLD_TEXT) << c.what;
        }
    }
}

TEST(TemplateCommitCommand, malformed_dependencies_are_refused_before_the_body_runs)
{
    // In turn: a pair with three members, a number in place of a text, and a text in place of a
    // pair.
    for (char const* dependencies : { R"([["a","b","c"]])", R"([["a",1]])", R"(["a"])" }) {
        CommitFixture f;
        // Path and expected text would be accepted, so the refusal can only come from the
        // dependencies.
        auto const reply = f.commit(f.workspace / "t" / "TEMPLATE.md", OLD_TEXT, "new\n", nlohmann::json::parse(dependencies));
        EXPECT_FALSE(reply.ok) << dependencies;
        // Only the beginning is compared, which names the argument and the command; the detail
        // after it differs with the malformed value.
        EXPECT_TRUE(reply.value.get<std::string>().starts_with("invalid args `dependencies` for command `template_commit_update`"))
            << reply.value;
        EXPECT_EQ(read_text(f.workspace / "t" / "TEMPLATE.md"), OLD_TEXT);
    }
}

} // namespace template_commit_commands_test
