/*
 * Drives the disk-image install end to end inside a temporary tree and checks what it asked of the
 * outside. A rig builds the tree, serves release metadata through a scripted seam and hands the
 * install a host whose calls are recorded rather than carried out. Tests then compare the recorded
 * tool runs, launches, exits and log lines, the files left on disk and the shared progress phase.
 * That phase outlives a rig, so it is set back to idle before an install whose phase matters.
 * Tests that alter the host call the install function directly, because the rig's own shortcut
 * builds a fresh host.
 */
#include "updates/install_update.h"

#include "fs/scoped_temp_dir.h"
#include "updates/file_digests.h"
#include "updates/update_seam_for_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

using namespace updates;
namespace fs = std::filesystem;

// Used both as the environment override and as the key of the scripted answer; the two must stay
// equal for the metadata to be found.
constexpr std::string_view INSTALL_META_URL = "https://meta.test/orvex/update-meta-mac.json";

// One install's tree: the running bundle, a home, the temporary folder, the
// test "/Applications", and the host calls it records.
struct InstallRig {
    // Declared first and so destroyed last, after the members that record what happened in the
    // tree.
    file_io::ScopedTempDir dir;
    updates::testing::ScriptedUpdate scripted;
    // Full command lines in call order, recorded before the outcome is decided, so a refused
    // attach is in here too.
    std::vector<std::vector<std::string>> tool_runs;
    std::vector<std::vector<std::string>> launches;
    std::vector<int> exits;
    // What the attach leaves in the mount point (names under it, "/" ends a folder).
    std::vector<std::string> image_entries { "notes.txt", "Orvex.app/" };
    // Read when the attach runs, not when the host is built, so a test may change it after calling
    // host().
    bool attach_succeeds = true;

    fs::path tmp() const { return dir.path() / "tmp"; }
    // An ordinary writable place, not a translocated one, so by default the install replaces the
    // bundle where it stands.
    fs::path running_bundle() const { return dir.path() / "Apps" / "Orvex.app"; }
    fs::path image() const { return dir.path() / "Orvex-3.15.0.dmg"; }

    InstallRig()
    {
        // The temporary folder has to exist beforehand: the install makes its mount point inside
        // it with mkdir, which does not create parents. The home and applications folders are left
        // out on purpose of this setup, so a test can see the install create what it needs.
        fs::create_directories(tmp());
        fs::create_directories(running_bundle() / "Contents" / "MacOS");
        // Must come before the metadata is served, since the digests and the size in it are read
        // from this file.
        file_io::put_file(image(), "image bytes");
        scripted.env["ORVEX_UPDATE_METADATA_URL"] = std::string(INSTALL_META_URL);
        serve_metadata(nlohmann::json { { "releaseVersion", "3.15.0" }, { "artifacts", { artifact_for(image()) } } });
        clear_resolved_update_source();
        // The progress record is shared by the whole process, so a phase left by an earlier test
        // is wiped here.
        set_update_download_progress(PHASE_IDLE, 0, std::nullopt, 0);
    }

    static nlohmann::json artifact_for(fs::path const& file, std::string_view ext_url_prefix = "file://")
    {
        auto const digests = file_digests(file_io::default_fs(), file);
        return { { "relativePath", std::string(ext_url_prefix) + file.string() }, { "sha256", digests->sha256 },
            { "md5", digests->md5 }, { "size", fs::file_size(file) } };
    }

    void serve_metadata(nlohmann::json const& metadata)
    {
        // The constructor has already served an answer for this URL; dropping it leaves the
        // caller's metadata as the one to be fetched.
        scripted.answers.clear();
        scripted.script(std::string(INSTALL_META_URL), { { .body = metadata.dump() } });
    }

    // Builds a new host per call, so a test can change its copy without touching the rig. The
    // callbacks hold a pointer to the rig, which therefore has to outlive the host and stay at the
    // same address.
    InstallHost host()
    {
        return InstallHost {
            .place = { file_io::default_fs(), dir.path() / "cache" },
            .temporary_dir = tmp(),
            .applications_dir = dir.path() / "Applications",
            .home = dir.path() / "home",
            .executable = running_bundle() / "Contents" / "MacOS" / "orvex-desktop",
            .pid = 4242,
            .run_tool = [this](std::vector<std::string> const& argv) -> std::expected<bool, std::string> {
                tool_runs.push_back(argv);
                // Plays the attach by filling the mount point. The positions follow the attach
                // command line: 0 is the tool, 1 the verb, 2 the image, 3 to 5 the options up to
                // "-mountpoint", and 6 the mount point.
                if (argv.at(1) == "attach" && attach_succeeds) {
                    for (auto const& entry : image_entries) {
                        if (entry.ends_with('/'))
                            fs::create_directories(fs::path(argv.at(6)) / entry);
                        else
                            file_io::put_file(fs::path(argv.at(6)) / entry, "x");
                    }
                }
                // Here position 2 is the mount point, not the image. Removing the folder stands
                // for the unmount, and lets a_bundle_is_extracted() tell a detached image from one
                // left attached.
                if (argv.at(1) == "detach")
                    fs::remove_all(fs::path(argv.at(2)));
                // A refused attach is the one run reported as unsuccessful; a detach succeeds even
                // when attach_succeeds is false.
                return argv.at(1) != "attach" || attach_succeeds;
            },
            .script_tools = [](fs::path const&) -> std::expected<ScriptTools, std::string> { return macos_script_tools(); },
            .launch = [this](std::vector<std::string> const& argv) -> std::expected<void, std::string> {
                launches.push_back(argv);
                return {};
            },
            .exit_app = [this](int status) { exits.push_back(status); },
        };
    }

    std::expected<void, std::string> install(std::optional<std::string> artifact_path = std::nullopt)
    {
        // The assignment yields the member itself, so the install works on a seam kept in the rig
        // rather than on a temporary.
        return install_update_and_restart_impl(host(), artifact_path, seam_holder = scripted.seam());
    }

    bool logged(std::string_view text) const
    {
        // A substring match on the text half of a log entry, so callers can give just the start of
        // a line whose end varies.
        return std::ranges::any_of(scripted.logs, [&](auto const& entry) { return entry.second.find(text) != std::string::npos; });
    }

    std::size_t attaches() const
    {
        // Counts attempts, including those that failed or could not start.
        return std::ranges::count_if(tool_runs, [](auto const& argv) { return argv.at(1) == "attach"; });
    }
    std::size_t detaches() const
    {
        return std::ranges::count_if(tool_runs, [](auto const& argv) { return argv.at(1) == "detach"; });
    }

    // The mount point this install made ("orvex-update-4242-" and six
    // characters, as the attach was told) and the script and log named
    // after it.
    struct Files {
        fs::path mount_point;
        fs::path script;
        fs::path log;
    };
    // Works back from the first attach to the three paths that share its random suffix. Gives none
    // when nothing was attached, or when the mount point is not directly in the temporary folder
    // or its name has another shape.
    std::optional<Files> install_files() const
    {
        for (auto const& argv : tool_runs) {
            if (argv.at(1) != "attach")
                continue;
            fs::path const mount_point = argv.at(6);
            std::string const name = mount_point.filename().string();
            // The fixed part "orvex-update-4242-" has 18 characters, and with six random ones the
            // name is 24 long.
            if (mount_point.parent_path() != tmp() || !name.starts_with("orvex-update-4242-") || name.size() != 24)
                return std::nullopt;
            // Cuts the 13 characters of "orvex-update-" and keeps the process id:
            // "orvex-update-4242-ab12cd" gives the tail "4242-ab12cd" and the script
            // "orvex-upgrade-4242-ab12cd.sh".
            std::string const tail = name.substr(std::string_view("orvex-update-").size());
            return Files { mount_point, tmp() / ("orvex-upgrade-" + tail + ".sh"), tmp() / ("orvex-upgrade-" + tail + ".log") };
        }
        return std::nullopt;
    }

    bool a_bundle_is_extracted() const
    {
        // Looks one level down, where a mount point's contents would be. Plain files such as the
        // log are harmless here, as a path below a file simply does not exist.
        for (auto const& entry : fs::directory_iterator(tmp())) {
            if (fs::exists(entry.path() / "Orvex.app"))
                return true;
        }
        return false;
    }

    UpdateSeam seam_holder;
};

TEST(InstallUpdate, an_install_writes_the_script_starts_it_and_exits)
{
    InstallRig rig;
    // The message after << is evaluated only when the assertion fails, so a passing test installs
    // once; a failing one installs again to get its text.
    ASSERT_TRUE(rig.install()) << rig.install().error();
    auto const files = rig.install_files();
    ASSERT_TRUE(files) << "no mount point of this install";
    auto const& [mount_point, script, log] = *files;
    EXPECT_EQ(rig.tool_runs.front(), (std::vector<std::string> { "/usr/bin/hdiutil", "attach", rig.image().string(), "-nobrowse",
                                         "-readonly", "-mountpoint", mount_point.string() }));
    // Owner-only access keeps other users of the temporary folder out of the mount point.
    EXPECT_EQ(fs::status(mount_point).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The fallback "x" makes a missing or unreadable log fail here instead of passing as an empty
    // one.
    EXPECT_EQ(file_io::default_fs().read_file(log).value_or("x"), "") << "made empty for the script";
    EXPECT_EQ(rig.launches, (std::vector<std::vector<std::string>> { { "/bin/bash", script.string() } }));
    EXPECT_EQ(rig.exits, std::vector<int> { 0 });
    // The image stays attached on success, because the script still has to copy the bundle out of
    // the mount point after the application has gone.
    EXPECT_EQ(rig.detaches(), 0u);
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    // The expected script comes from the same composer the install uses, so this checks which
    // values the install passes on, not the wording of the script. Target and running bundle are
    // equal because the bundle's own place is writable.
    UpgradeScriptInputs const inputs {
        .app_pid = 4242,
        .source_app = (mount_point / "Orvex.app").string(),
        .target_app = rig.running_bundle().string(),
        .mount_point = mount_point.string(),
        .log_file = log.string(),
        .failure_status = (rig.dir.path() / "home" / ".orvex" / "update-failure.json").string(),
        .dmg_path = rig.image().string(),
        .current_version = "3.14.0",
        .expected_version = "3.15.0",
        .running_app = rig.running_bundle().string(),
    };
    EXPECT_EQ(file_io::default_fs().read_file(script).value_or(""), compose_upgrade_script(inputs, macos_script_tools()));
    EXPECT_TRUE(rig.logged("install_update_and_restart start metadata_url=" + std::string(INSTALL_META_URL)
        + " artifact_path_from_ui= expected_version=3.15.0"));
    EXPECT_TRUE(rig.logged("install_update_and_restart resolved artifact=" + rig.image().string() + " ext=dmg"));
    // Stops at the key "source_app=" and leaves its value to the script comparison above.
    EXPECT_TRUE(rig.logged("install_dmg_and_restart mount=" + mount_point.string() + " source_app="));
    EXPECT_EQ(get_update_download_progress().phase, PHASE_INSTALLING);
}

// Another user of a shared temporary folder made the old fixed names first
// (as root can make them for "nobody"): the install makes its own, private
// mount point and log and never unpacks into the other user's folder.
TEST(InstallUpdate, another_users_folder_and_log_at_the_install_names_are_never_used)
{
    InstallRig rig;
    ::chmod(rig.tmp().c_str(), 01777);
    // The process id without a random suffix can be foreseen, so somebody else can take these
    // names first. The log's name is taken by a folder, which could not be opened as a file.
    auto const planted = rig.tmp() / "orvex-update-4242";
    auto const planted_log = rig.tmp() / "orvex-upgrade-4242.log";
    fs::create_directories(planted);
    fs::create_directories(planted_log);
    ::chmod(planted.c_str(), 0777);
    // Changing the owner needs root. Without it the planted folders belong to the test's own user,
    // and the checks on names and contents still hold.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(planted_log.c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(rig.install()) << rig.install().error();
    auto const files = rig.install_files();
    ASSERT_TRUE(files) << "the attach went to " << rig.tool_runs.front().at(6);
    // An attach aimed at the planted folder would have left the image's entries in it.
    EXPECT_TRUE(fs::is_empty(planted)) << "nothing is unpacked into the other user's folder";
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the name would show up as itself and fail
    // the mode check.
    ASSERT_EQ(::lstat(files->mount_point.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(files->log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The script must write to the new log as well; creating a private one is no use if the script
    // still names the planted one.
    EXPECT_NE(file_io::default_fs().read_file(files->script).value_or("").find("LOG_FILE='" + files->log.string() + "'"),
        std::string::npos);
}

// Each failure of the artifact's format and of the mounted image: its text,
// the phase it leaves, whether an image was attached and then detached.
TEST(InstallUpdate, failures_give_their_texts_and_detach_what_was_attached)
{
    // A row names the one thing that goes wrong. The attach count includes failed attempts, so 0
    // means the install stopped before the tool was run.
    struct Case {
        std::string label;
        std::string file_name; // the artifact's; empty keeps the .dmg
        std::function<void(InstallRig&, InstallHost&)> arrange;
        std::string error;     // empty: succeeds; "$" stands for the artifact's path
        std::string phase;
        std::size_t attaches;
    };
    auto const nothing = [](InstallRig&, InstallHost&) { };
    // The phase shows how far the install got: an unknown extension is refused while still "idle",
    // whereas ".exe" is recognised and refused after "installing" is set. The extension is
    // compared without regard to case, so "Orvex.DMG" installs.
    std::vector<Case> const cases {
        { "upper-case DMG", "Orvex.DMG", nothing, "", "installing", 1 },
        { "exe", "Orvex.exe", nothing, "exe installer upgrade is only implemented for Windows in current build", "installing", 0 },
        { "zip", "Orvex.zip", nothing, "unsupported artifact format: $ (supported: .dmg/.exe)", "idle", 0 },
        { "no extension", "Orvex", nothing, "unsupported artifact format: $ (supported: .dmg/.exe)", "idle", 0 },
        { "attach fails", "", [](InstallRig& rig, InstallHost&) { rig.attach_succeeds = false; }, "mount dmg failed", "installing", 1 },
        { "attach cannot start", "",
            [](InstallRig& rig, InstallHost& host) {
                // Replaces the rig's callback but still records the run, so the attempt is counted
                // although no tool started.
                host.run_tool = [&rig](std::vector<std::string> const& argv) -> std::expected<bool, std::string> {
                    rig.tool_runs.push_back(argv);
                    return std::unexpected(std::string("No such file or directory"));
                };
            },
            "mount dmg failed: No such file or directory", "installing", 1 },
        { "no bundle in the image", "", [](InstallRig& rig, InstallHost&) { rig.image_entries = { "notes.txt", "Orvex.apps/" }; },
            "no .app found in mounted dmg", "installing", 1 },
        { "not in a bundle", "",
            [](InstallRig& rig, InstallHost& host) { host.executable = rig.dir.path() / "bin" / "orvex-desktop"; },
            "current process is not running from a .app bundle; cannot perform real upgrade", "installing", 1 },
        { "no executable path", "", [](InstallRig&, InstallHost& host) { host.executable.reset(); },
            "current process is not running from a .app bundle; cannot perform real upgrade", "installing", 1 },
        { "no writable target", "",
            [](InstallRig& rig, InstallHost& host) {
                // A regular file stands where a parent folder would be needed, so nothing can be
                // created below it. Permission bits would not do, since root passes them. With the
                // home removed as well, there is no place left to fall back to.
                file_io::put_file(rig.dir.path() / "file", "x");
                host.executable = rig.dir.path() / "file" / "AppTranslocation" / "Orvex.app" / "Contents" / "MacOS" / "x";
                host.applications_dir = rig.dir.path() / "file" / "Applications";
                host.home.reset();
            },
            "no writable install target found for Orvex.app; please move app to ~/Applications or /Applications with write "
            "permission",
            "installing", 1 },
        { "script cannot be written", "",
            [](InstallRig&, InstallHost& host) {
                host.script_tools = [](fs::path const& script) -> std::expected<ScriptTools, std::string> {
                    // Puts a folder at the script's own path, so the write that follows cannot
                    // make a file there. It relies on the tools being made ready before the script
                    // is written.
                    fs::create_directories(script / "taken");
                    return macos_script_tools();
                };
            },
            "write upgrade script failed: ", "installing", 1 },
        { "no temporary folder", "",
            [](InstallRig& rig, InstallHost& host) { host.temporary_dir = rig.dir.path() / "absent"; },
            "create mount point failed: mkdir: No such file or directory", "installing", 0 },
        { "bash cannot start", "",
            [](InstallRig&, InstallHost& host) {
                // The last step that can fail: the image is attached and the script written, yet
                // the application must not exit and the image must be detached.
                host.launch = [](std::vector<std::string> const&) -> std::expected<void, std::string> {
                    return std::unexpected(std::string("Permission denied"));
                };
            },
            "launch upgrade helper failed: Permission denied", "installing", 1 },
    };
    for (auto const& c : cases) {
        InstallRig rig;
        auto artifact = rig.image();
        if (!c.file_name.empty()) {
            artifact = rig.dir.path() / c.file_name;
            // Renaming keeps the bytes, so the digests still match and the file's extension is
            // what the row tests. The metadata is served again because it holds the path.
            fs::rename(rig.image(), artifact);
            rig.serve_metadata({ { "artifacts", { InstallRig::artifact_for(artifact) } } });
        }
        auto host = rig.host();
        // Runs after the host is built, so a row can replace host callbacks; changes to the rig
        // still take effect, as the callbacks read it when called.
        c.arrange(rig, host);
        set_update_download_progress(PHASE_IDLE, 0, std::nullopt, 0);
        auto const seam = rig.scripted.seam();
        auto const installed = install_update_and_restart_impl(host, std::nullopt, seam);
        std::string error = c.error;
        if (auto const at = error.find('$'); at != std::string::npos)
            error.replace(at, 1, artifact.string());
        if (error.empty()) {
            EXPECT_TRUE(installed) << c.label << ": " << installed.error();
        } else {
            ASSERT_FALSE(installed) << c.label;
            // Compares the start only, because some texts end in a system message that differs
            // between platforms.
            EXPECT_TRUE(installed.error().starts_with(error)) << c.label << ": " << installed.error();
            EXPECT_TRUE(rig.launches.empty()) << c.label;
            EXPECT_TRUE(rig.exits.empty()) << c.label;
            // Every failure after a successful attach detaches the image.
            bool const attached = rig.attaches() == 1 && !installed.error().starts_with("mount dmg failed");
            // A failed attach is counted by attaches() too, so it is told apart by its text; with
            // nothing mounted, no detach may follow.
            EXPECT_EQ(rig.detaches(), attached ? 1u : 0u) << c.label;
            EXPECT_FALSE(rig.a_bundle_is_extracted()) << c.label;
        }
        EXPECT_EQ(rig.attaches(), c.attaches) << c.label;
        EXPECT_EQ(get_update_download_progress().phase, c.phase) << c.label;
    }
}

TEST(InstallUpdate, a_translocated_bundle_goes_to_applications_else_home_applications)
{
    // The second round takes the applications folder away, which leaves the one under the home.
    for (bool const applications_writable : { true, false }) {
        InstallRig rig;
        auto host = rig.host();
        // macOS runs some downloaded applications from a temporary read-only copy with
        // "AppTranslocation" in its path. Such a copy cannot be replaced in place, so another
        // target is needed.
        host.executable = rig.dir.path() / "AppTranslocation" / "X" / "Orvex.app" / "Contents" / "MacOS" / "orvex-desktop";
        if (!applications_writable) {
            // As a regular file, "ro" cannot hold a folder, which makes the place unusable even
            // for root.
            file_io::put_file(rig.dir.path() / "ro", "x");
            host.applications_dir = rig.dir.path() / "ro" / "Applications";
        }
        auto const seam = rig.scripted.seam();
        ASSERT_TRUE(install_update_and_restart_impl(host, std::nullopt, seam));
        auto const target = applications_writable ? rig.dir.path() / "Applications" / "Orvex.app"
                                                  : rig.dir.path() / "home" / "Applications" / "Orvex.app";
        // The closing space ends the value, so a longer path with the same start does not match.
        EXPECT_TRUE(rig.logged("target_app=" + target.string() + " ")) << applications_writable;
        // The rig makes neither applications folder and the script is not run, so the install
        // itself must have created this one.
        EXPECT_TRUE(fs::is_directory(target.parent_path()));
    }
}

// The image is checked against the metadata the install started from
// before anything is mounted.
TEST(InstallUpdate, an_image_that_fails_its_digest_is_never_mounted)
{
    {
        InstallRig rig;
        auto artifact = InstallRig::artifact_for(rig.image());
        // A digest of the right length, 64 hex digits, so it fails by its value and not by its
        // form. The correct MD5 and size beside it do not rescue the image.
        artifact["sha256"] = std::string(64, '0');
        rig.serve_metadata({ { "artifacts", { artifact } } });
        auto const installed = rig.install();
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().starts_with("installer digest mismatch: expected=" + std::string(64, '0') + " actual="))
            << installed.error();
        EXPECT_TRUE(rig.tool_runs.empty());
    }
    {
        // The page's image does not match: the latest metadata's image is installed.
        InstallRig rig;
        auto const other = rig.dir.path() / "Other.dmg";
        // Also 11 bytes long, like the rig's image, so the size could not tell them apart and the
        // digest has to.
        file_io::put_file(other, "other bytes");
        // The blanks and the line break around the path are trimmed, as the logged candidate below
        // shows.
        ASSERT_TRUE(rig.install("  file://" + other.string() + "\n"));
        EXPECT_TRUE(rig.logged("install_update_and_restart provided artifact failed, fallback to latest metadata: candidate=file://"
            + other.string() + " err=installer digest mismatch: expected="));
        // Position 2 of the attach is the image, here the one named by the metadata and not the
        // page's.
        EXPECT_EQ(rig.tool_runs.front().at(2), rig.image().string());
    }
    {
        // With the MD5 only, and with the size only.
        for (std::string_view const kept : { "md5", "size" }) {
            InstallRig rig;
            auto artifact = InstallRig::artifact_for(rig.image());
            // Leaves one of the three keys, so the check has to fall back to it.
            for (auto const* key : { "md5", "size", "sha256" }) {
                if (key != kept)
                    artifact.erase(key);
            }
            rig.serve_metadata({ { "artifacts", { artifact } } });
            EXPECT_TRUE(rig.install()) << kept;
            // The file grows from 11 to 14 bytes while the metadata keeps the old values, so the
            // MD5 and the size each notice the change.
            file_io::put_file(rig.image(), "changed bytes!");
            // Forgets the first, successful attach, so the emptiness checked below speaks of the
            // second install.
            rig.tool_runs.clear();
            auto const again = rig.install();
            ASSERT_FALSE(again) << kept;
            EXPECT_TRUE(again.error().starts_with("installer digest mismatch: expected=")) << again.error();
            EXPECT_TRUE(rig.tool_runs.empty());
        }
    }
    {
        // Nothing known: installed, with the Part's line.
        InstallRig rig;
        // The braces nest as a list holding one object with a single key: an artifact with a path
        // and nothing to check it by.
        rig.serve_metadata({ { "artifacts", { { { "relativePath", "file://" + rig.image().string() } } } } });
        EXPECT_TRUE(rig.install());
        EXPECT_TRUE(rig.logged("install_update_and_restart metadata missing md5/size; unverified cache disabled and full download required"));
    }
}

TEST(InstallUpdate, the_page_artifact_and_the_metadata_fall_back_or_fail)
{
    struct Case {
        std::string label;
        std::optional<std::string> artifact_path;
        std::optional<std::string> metadata; // none: the fetch fails
        std::string error;                   // empty: installs
    };
    // The first four rows give a page path that cannot be used, and the install goes on with the
    // metadata's image. In the last two the metadata itself is at fault, and there is nothing
    // further to fall back to. The NUL row passes its length, 15, because a plain literal would
    // end at the NUL after 9 characters.
    std::vector<Case> const cases {
        { "blank path", "   ", std::nullopt, "" },
        { "NUL in the path", std::string("file:///x\0y.dmg", 15), std::nullopt, "" },
        { "bad escape", "file://%zz", std::nullopt, "" },
        { "10 KB path", "file:///" + std::string(10'000, 'a') + ".dmg", std::nullopt, "" },
        { "unparsable metadata", std::nullopt, "{", "parse update metadata failed: " },
        { "no artifact", std::nullopt, R"({"releaseVersion":"3.15.0","artifacts":[]})", "update metadata has no artifact path" },
    };
    for (auto const& c : cases) {
        InstallRig rig;
        // Rows without a text of their own keep the metadata the rig served, which is where the
        // unusable page paths end up.
        if (c.metadata)
            rig.scripted.answers = { { std::string(INSTALL_META_URL), { { .body = *c.metadata } } } };
        auto const installed = rig.install(c.artifact_path);
        if (c.error.empty()) {
            EXPECT_TRUE(installed) << c.label << ": " << installed.error();
            EXPECT_EQ(rig.tool_runs.at(0).at(2), rig.image().string()) << c.label;
        } else {
            ASSERT_FALSE(installed) << c.label;
            EXPECT_TRUE(installed.error().starts_with(c.error)) << c.label << ": " << installed.error();
        }
    }
}

TEST(InstallUpdate, the_synchronous_failure_sets_error_and_the_async_start_is_refused_while_busy)
{
    InstallRig rig;
    rig.serve_metadata({ { "artifacts", { { { "relativePath", "file://" + rig.dir.path().string() + "/a.zip" } } } } });
    auto const seam = rig.scripted.seam();
    // The wrapper turns a failure into the phase "error"; the inner function, as the table of
    // failures shows, leaves the phase where it stopped.
    EXPECT_FALSE(install_update_and_restart(rig.host(), std::nullopt, seam));
    EXPECT_EQ(get_update_download_progress().phase, PHASE_ERROR);

    for (auto const phase : { PHASE_QUEUED, PHASE_DOWNLOADING, PHASE_INSTALLING }) {
        set_update_download_progress(phase, 0, std::nullopt, 0);
        // Shows that a refused start does not even ask for a host, and the phase check below that
        // it leaves the running job's record alone.
        bool called = false;
        EXPECT_FALSE(install_update_and_restart_async([&called]() -> std::expected<InstallHost, std::string> {
            called = true;
            return std::unexpected(std::string("unused"));
        }, std::nullopt)) << phase;
        EXPECT_FALSE(called);
        EXPECT_EQ(get_update_download_progress().phase, phase);
    }

    // Accepted: "queued", then "error" once its host cannot be had.
    set_update_download_progress(PHASE_IDLE, 0, std::nullopt, 0);
    // The reset before this is needed: the loop left "installing", which would refuse the start.
    // The callback captures nothing, because it runs on a detached thread that may outlast this
    // test's locals.
    EXPECT_TRUE(install_update_and_restart_async(
        []() -> std::expected<InstallHost, std::string> { return std::unexpected(std::string("no place")); }, std::nullopt));
    // A detached thread cannot be joined, so its end is seen through the shared record. "queued"
    // is not checked, since the thread may already have passed it.
    while (get_update_download_progress().phase != PHASE_ERROR)
        std::this_thread::yield();
}

} // namespace
