/*
 * Carries an update from release metadata to a started upgrade script. The synchronous and
 * asynchronous entries share one path: read the metadata, obtain an installer from the page's
 * choice or else from the latest metadata, check it, attach the image, pick a target, write and
 * launch the script, then ask the application to exit. The order matters, because the script waits
 * for this process to end and copies from the still attached image. Failures travel up as text,
 * and the two entries turn them into the error phase. The shared download progress also serves as
 * the lock that refuses a second asynchronous install.
 */
#include "updates/install_update.h"

#include "base/string_utils.h"
#include "fs/crash_points.h"
#include "fs/crash_safe_write.h"
#include "updates/artifact_source.h"
#include "updates/file_digests.h"
#include "updates/metadata_source.h"
#include "updates/prefetch.h"
#include "updates/release_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace updates {

namespace {

using Failure = std::unexpected<std::string>;

// Spent on names that are already taken; another mkdir failure ends the search at once.
constexpr int MOUNT_POINT_TRIES = 100;

// The install's own files in the private temporary folder, named after one
// mount point made fresh for it: "orvex-update-<pid>-<six characters>"
// beside "orvex-upgrade-<pid>-<same>.sh", ".log" and "-helper".
struct InstallFiles {
    // An empty folder made by make_install_files, on which the image is then attached.
    std::filesystem::path mount_point;
    std::filesystem::path script;
    std::filesystem::path log;
};

// Six picks from 62 characters give 62^6, about 56.8 billion names. The generator belongs to the
// thread, so two installs on different threads need no lock for it.
std::string random_suffix()
{
    static constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator { std::random_device {}() };
    // Both bounds are inclusive, hence the minus one: the indexes run from 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, LETTERS.size() - 1);
    std::string suffix(6, ' ');
    for (char& c : suffix)
        c = LETTERS[pick(generator)];
    return suffix;
}

// As mkdtemp(3): a name nobody holds, made by this call alone with mode
// 0700, then checked to be a folder of this user's that nobody else may
// write to, so an image is never unpacked where another user could reach.
std::expected<InstallFiles, std::string> make_install_files(file_io::Fs& fs, std::filesystem::path const& dir, pid_t pid)
{
    for (int tries = 0; tries < MOUNT_POINT_TRIES; ++tries) {
        std::string const tail = std::to_string(pid) + "-" + random_suffix();
        auto const mount_point = dir / ("orvex-update-" + tail);
        auto made = fs.mkdir(mount_point, 0700);
        // A taken name is not an error: the next round draws a new suffix.
        if (!made && made.error().code == file_io::EXISTS)
            continue;
        if (!made)
            return Failure(made.error().message);
        // lstat does not follow a symbolic link, so a link put in place of the folder fails the
        // S_ISDIR test. The mask 077 covers the group and other bits: 0700 leaves 0 and passes,
        // while 0750 leaves 050 and is refused.
        auto const st = fs.lstat(mount_point);
        if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 077) != 0)
            return Failure("mount point is not private: " + mount_point.string());
        // The script and the log are only named here, create_log and write_script make them later.
        // The shared tail ties the files of one install together.
        return InstallFiles {
            .mount_point = mount_point,
            .script = dir / ("orvex-upgrade-" + tail + ".sh"),
            .log = dir / ("orvex-upgrade-" + tail + ".log"),
        };
    }
    return Failure("no free mount point name in " + dir.string());
}

// Made empty by this call alone, so the script appends to a log nobody else
// holds.
std::expected<void, std::string> create_log(file_io::Fs& fs, std::filesystem::path const& log)
{
    // O_EXCL refuses a name that already exists, even a dangling link. The file is closed again at
    // once, since the script opens it by path.
    auto fd = fs.open(log, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd)
        return Failure("create upgrade log failed: " + fd.error().message);
    (void)fs.close(*fd);
    return {};
}

// Blank text counts as no digest, so a metadata field holding just spaces is not compared with a
// real digest.
bool known(std::optional<std::string> const& text)
{
    return text && !string_utils::trim(*text).empty();
}

// Compares what is expected of the file itself; allow_unverified_cache is a rule for the cache and
// does not count.
bool same_expectations(ArtifactExpectations const& a, ArtifactExpectations const& b)
{
    return a.md5 == b.md5 && a.size == b.size && a.sha256 == b.sha256;
}

std::string extension_of(std::filesystem::path const& path)
{
    auto const ext = path.extension().string();
    // Answers the extension without its dot in lower case: Orvex.DMG gives dmg. A path ending in a
    // bare dot has the extension "." of length 1 and gives the empty text, as does a path without
    // one.
    if (ext.size() < 2 || !string_utils::is_valid_utf8(ext))
        return {};
    return string_utils::ascii_lower(std::string_view(ext).substr(1));
}

// Runs after an install has already failed, so its own result is dropped and the first error stays
// the one reported.
void detach_quietly(InstallHost const& host, std::filesystem::path const& mount_point)
{
    (void)host.run_tool({ "/usr/bin/hdiutil", "detach", mount_point.string(), "-quiet" });
}

std::expected<std::filesystem::path, std::string> first_bundle_in(file_io::Fs& fs, std::filesystem::path const& mount_point)
{
    auto names = fs.list_dir(mount_point);
    if (!names)
        return Failure("read mount point failed: " + names.error().message);
    for (auto const& name : *names) {
        // The match is case-sensitive, and the first hit in list_dir's order wins. An entry named
        // just .app has no extension by the rules of std::filesystem and is passed over.
        if (std::filesystem::path(name).extension() == ".app")
            return mount_point / name;
    }
    return Failure("no .app found in mounted dmg");
}

std::expected<void, std::string> write_script(file_io::Fs& fs, std::filesystem::path const& path, std::string const& text)
{
    if (auto written = file_io::write_file_crash_safe(fs, path, text, file_io::IfExists::Replace); !written)
        return Failure("write upgrade script failed: " + written.error().message);
    // The mode is changed through a descriptor opened with O_NOFOLLOW, so it applies to the file
    // itself and not to what a link under that name points to.
    auto fd = fs.open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!fd)
        return Failure("chmod upgrade script failed: " + fd.error().message);
    auto changed = fs.fchmod(*fd, 0755);
    (void)fs.close(*fd);
    if (!changed)
        return Failure("chmod upgrade script failed: " + changed.error().message);
    return {};
}

// Everything from the attached image to the started script; the caller
// detaches the image when this fails.
std::expected<void, std::string> install_from_mounted(InstallHost const& host, std::filesystem::path const& image,
    InstallFiles const& files, std::string const& expected_version, UpdateSeam const& seam)
{
    auto const& mount_point = files.mount_point;
    auto& fs = host.place.fs;
    auto source = first_bundle_in(fs, mount_point);
    if (!source)
        return Failure(std::move(source.error()));

    // The running bundle supplies the name under which the new one is installed, and is what the
    // script opens again when the copy fails.
    auto const current = find_current_app_bundle(host.executable);
    if (!current)
        return Failure("current process is not running from a .app bundle; cannot perform real upgrade");
    auto const bundle_name = current->filename();
    if (bundle_name.empty())
        return Failure("failed to resolve current app bundle name");

    std::optional<std::filesystem::path> target;
    // The candidates come in order of preference. Testing one can create its parent folder, so the
    // loop stops at the first that works and leaves the later ones untouched.
    for (auto const& candidate : install_target_candidates(*current, host.applications_dir, host.home)) {
        if (ensure_writable_parent(fs, candidate, host.pid)) {
            target = candidate;
            break;
        }
    }
    if (!target)
        return Failure("no writable install target found for " + bundle_name.string()
            + "; please move app to ~/Applications or /Applications with write permission");

    auto const& script = files.script;
    auto const& log = files.log;
    // temporary_dir is passed as a present value, so there is an answer even without a home and
    // value() cannot throw.
    auto const notice = update_failure_status_path_current(fs, host.home, host.temporary_dir, host.pid).value();
    seam_info(seam, "install_dmg_and_restart mount=" + mount_point.string() + " source_app=" + source->string()
            + " current_app=" + current->string() + " target_app=" + target->string() + " helper_script=" + script.string()
            + " helper_log=" + log.string() + " failure_status=" + notice.string());

    struct Named {
        std::filesystem::path const* path;
        std::string_view failure;
    };
    // These paths go into the script and some also into the JSON notice, where invalid bytes would
    // be replaced and the notice would name a different path. They are checked before the log and
    // the script are made.
    for (auto const& [path, failure] : { Named { &*source, "invalid source app path" }, Named { &*target, "invalid target app path" },
             Named { &mount_point, "invalid mount point path" }, Named { &log, "invalid log path" },
             Named { &notice, "invalid failure status path" }, Named { &image, "invalid dmg path" } }) {
        if (!string_utils::is_valid_utf8(path->string()))
            return Failure(std::string(failure));
    }

    // The log has to exist before the launch, because the script appends to it by path.
    if (auto made = create_log(fs, log); !made)
        return made;
    // The tools come before the text, since their commands are written into the script.
    auto tools = host.script_tools(script);
    if (!tools)
        return Failure("write upgrade script failed: " + tools.error());
    // app_pid is this very process, whose end the script waits for. running_app and target_app
    // differ when the running bundle's own folder could not be used, for example when the new
    // bundle goes to the home's Applications.
    UpgradeScriptInputs const inputs {
        .app_pid = host.pid,
        .source_app = source->string(),
        .target_app = target->string(),
        .mount_point = mount_point.string(),
        .log_file = log.string(),
        .failure_status = notice.string(),
        .dmg_path = image.string(),
        .current_version = std::string(RUNNING_VERSION),
        .expected_version = expected_version,
        .running_app = current->string(),
    };
    if (auto written = write_script(fs, script, compose_upgrade_script(inputs, *tools)); !written)
        return written;
    file_io::crash_point(CRASH_INSTALL_SCRIPT_WRITTEN);

    if (!string_utils::is_valid_utf8(script.string()))
        return Failure("invalid script path");
    // The script polls host.pid, so the launch must return without waiting for it; otherwise the
    // two would wait for each other until the 120 checks run out.
    if (auto started = host.launch({ "/bin/bash", script.string() }); !started)
        return Failure("launch upgrade helper failed: " + started.error());
    return {};
}

// The artifact the page named, downloaded unverified and then checked
// against the metadata the install started from.
std::expected<std::filesystem::path, std::string> page_artifact(InstallHost const& host, std::string const& url,
    std::string const& candidate, ArtifactExpectations const& started_with, UpdateSeam const& seam)
{
    // Empty expectations keep the download from judging the file; the check below does that with
    // the metadata read at the start.
    auto path = resolve_or_download_artifact(url, candidate, ArtifactExpectations {}, host.place, seam);
    if (!path)
        return path;
    if (auto checked = check_installer(host.place.fs, *path, started_with); !checked)
        return Failure(std::move(checked.error()));
    return path;
}

// Reads the metadata afresh, so it may describe a newer release than the one the install started
// with. That is why started_with is passed in and compared further down.
std::expected<std::filesystem::path, std::string> latest_artifact(InstallHost const& host, std::string const& url,
    ArtifactExpectations const& started_with, UpdateSeam const& seam)
{
    auto text = fetch_remote_text(url, seam);
    if (!text)
        return Failure(std::move(text.error()));
    auto metadata = read_release_metadata(*text);
    if (!metadata)
        return Failure("parse update metadata failed: " + metadata.error());
    // Points into metadata, which must stay alive as long as first is used. Just the first
    // artifact is considered.
    LocalReleaseArtifact const* first = metadata->artifacts.empty() ? nullptr : &metadata->artifacts.front();
    // relative_path wins over file_name. With neither, or with no artifact, there is no location
    // and the install ends below.
    std::optional<std::string> const location = first ? (first->relative_path ? first->relative_path : first->file_name) : std::nullopt;
    if (!location)
        return Failure(std::string("update metadata has no artifact path"));
    auto const expected = first_artifact_expectations(*first);
    if (!expected.md5 && !expected.size)
        seam_error(seam, "install_update_and_restart metadata missing md5/size; unverified cache disabled and full download required");
    auto path = resolve_or_download_artifact(url, *location, expected, host.place, seam);
    if (!path)
        return path;
    // A download has just verified the file against these same digests.
    bool const downloaded = std::holds_alternative<RemoteArtifact>(artifact_source(url, *location));
    // The second check is skipped just when the file was downloaded and both readings of the
    // metadata agree. If the metadata moved from 3.15.0 to 3.15.1 in between, the new file meets
    // its own digests but not those in started_with, and the install fails instead of mixing two
    // releases.
    if (!downloaded || !same_expectations(expected, started_with)) {
        if (auto checked = check_installer(host.place.fs, *path, started_with); !checked)
            return Failure(std::move(checked.error()));
    }
    return path;
}

} // namespace

// Digests that are empty text become none, so later code can take a present value as something to
// compare. An unverified cached file is not allowed for these expectations.
ArtifactExpectations first_artifact_expectations(LocalReleaseArtifact const& artifact)
{
    return {
        .md5 = artifact.md5 ? string_utils::non_empty_string(*artifact.md5) : std::nullopt,
        .size = artifact.size,
        .sha256 = artifact.sha256 ? string_utils::non_empty_string(*artifact.sha256) : std::nullopt,
        .allow_unverified_cache = false,
    };
}

// Uses the strongest value it knows and stops there: sha256, else md5, else a size other than
// zero. With none of them it succeeds without reading the image.
std::expected<void, std::string> check_installer(file_io::Fs& fs, std::filesystem::path const& image,
    ArtifactExpectations const& expected)
{
    // Serves sizes as well as digests, so a short file may read "expected=1000 actual=900".
    auto const mismatch = [](std::string_view wanted, std::string_view actual) {
        return Failure("installer digest mismatch: expected=" + std::string(wanted) + " actual=" + std::string(actual));
    };
    if (known(expected.sha256) || known(expected.md5)) {
        auto digests = file_digests(fs, image);
        if (!digests)
            return Failure(std::move(digests.error()));
        // A known sha256 decides alone; md5 and size are not looked at, even if they differ.
        if (known(expected.sha256)) {
            auto const wanted = std::string(string_utils::trim(*expected.sha256));
            // Hex digests are equal in either letter case, and spaces around the wanted one have
            // been trimmed.
            if (!string_utils::equals_ascii_case_insensitive(digests->sha256, wanted))
                return mismatch(wanted, digests->sha256);
            return {};
        }
        auto const wanted = std::string(string_utils::trim(*expected.md5));
        if (!string_utils::equals_ascii_case_insensitive(digests->md5, wanted))
            return mismatch(wanted, digests->md5);
        return {};
    }
    // A size of 0 is treated as not given, so it does not reject a real file.
    if (expected.size && *expected.size != 0) {
        auto size = file_size_bytes(fs, image);
        if (!size)
            return Failure(std::move(size.error()));
        if (*size != *expected.size)
            return mismatch(std::to_string(*expected.size), std::to_string(*size));
    }
    return {};
}

std::expected<void, std::string> install_dmg_and_restart(InstallHost const& host, std::filesystem::path const& image,
    std::string const& expected_version, UpdateSeam const& seam)
{
    auto& fs = host.place.fs;
    // Set before the first step that can fail, so an asynchronous request arriving meanwhile is
    // refused.
    set_update_download_progress(PHASE_INSTALLING, 0, std::nullopt, 0);
    // Tested before the mount point is made, so a missing image leaves no empty folder behind.
    if (!fs.stat(image))
        return Failure("installer does not exist: " + image.string());
    auto files = make_install_files(fs, host.temporary_dir, host.pid);
    if (!files)
        return Failure("create mount point failed: " + files.error());
    auto const& mount_point = files->mount_point;
    // Both paths become tool arguments and later script text, so they are checked while nothing is
    // attached yet.
    if (!string_utils::is_valid_utf8(image.string()))
        return Failure(std::string("invalid dmg path"));
    if (!string_utils::is_valid_utf8(mount_point.string()))
        return Failure(std::string("invalid mount point"));
    // The image is attached on the private folder instead of under /Volumes; -nobrowse keeps it
    // out of the Finder and -readonly keeps it unchanged.
    auto attached = host.run_tool({ "/usr/bin/hdiutil", "attach", image.string(), "-nobrowse", "-readonly", "-mountpoint",
        mount_point.string() });
    if (!attached)
        return Failure("mount dmg failed: " + attached.error());
    // A plain false carries no text of its own, unlike the error above, so the message has no
    // detail.
    if (!*attached)
        return Failure(std::string("mount dmg failed"));
    file_io::crash_point(CRASH_INSTALL_MOUNTED);

    // On failure the image is detached here, as no script will do it. On success it must stay
    // attached, because the script still copies from it and detaches it afterwards.
    if (auto installed = install_from_mounted(host, image, *files, expected_version, seam); !installed) {
        detach_quietly(host, mount_point);
        return installed;
    }
    // Comes last: the script is already running and goes on once this process has ended.
    host.exit_app(0);
    return {};
}

// Leaves the idle and error phases to its callers, so a failure in here must be returned, not just
// logged.
std::expected<void, std::string> install_update_and_restart_impl(InstallHost const& host,
    std::optional<std::string> const& artifact_path, UpdateSeam const& seam)
{
    auto url = active_update_metadata_url(seam);
    if (!url)
        return Failure(std::move(url.error()));

    std::string expected_version;
    ArtifactExpectations started_with;
    // Failing to read the metadata does not end the install here: the version stays empty, and the
    // page's artifact can still be tried.
    if (auto text = fetch_remote_text(*url, seam)) {
        if (auto metadata = read_release_metadata(*text)) {
            expected_version = pick_release_version(*metadata).value_or("");
            if (!metadata->artifacts.empty())
                started_with = first_artifact_expectations(metadata->artifacts.front());
        }
    }
    seam_info(seam, "install_update_and_restart start metadata_url=" + *url + " artifact_path_from_ui="
            + artifact_path.value_or("") + " expected_version=" + expected_version);

    std::optional<std::filesystem::path> artifact;
    // An empty path from the page counts as no path and leads straight to the latest metadata.
    if (auto const candidate = artifact_path ? string_utils::non_empty_string(*artifact_path) : std::nullopt) {
        auto path = page_artifact(host, *url, *candidate, started_with, seam);
        if (path)
            artifact = std::move(*path);
        else
            seam_error(seam, "install_update_and_restart provided artifact failed, fallback to latest metadata: candidate="
                    + *candidate + " err=" + path.error());
    }
    // Reached without a page artifact and also after one that failed, so the error reported in the
    // end is that of the second attempt.
    if (!artifact) {
        auto path = latest_artifact(host, *url, started_with, seam);
        if (!path)
            return Failure(std::move(path.error()));
        artifact = std::move(*path);
    }

    // Judged by the file that was obtained, not by the address or the name the page gave.
    auto const ext = extension_of(*artifact);
    seam_info(seam, "install_update_and_restart resolved artifact=" + artifact->string() + " ext=" + ext);
    if (ext == "dmg")
        return install_dmg_and_restart(host, *artifact, expected_version, seam);
    if (ext == "exe") {
        // Shows the installing phase for a moment; the callers put the error phase over it when
        // the failure reaches them.
        set_update_download_progress(PHASE_INSTALLING, 0, std::nullopt, 0);
        return Failure(std::string("exe installer upgrade is only implemented for Windows in current build"));
    }
    std::string const unsupported = "unsupported artifact format: " + artifact->string() + " (supported: .dmg/.exe)";
    seam_error(seam, unsupported);
    return Failure(unsupported);
}

std::expected<void, std::string> install_update_and_restart(InstallHost const& host,
    std::optional<std::string> const& artifact_path, UpdateSeam const& seam)
{
    // Unlike the asynchronous entry, this one does not look at the current phase but resets it and
    // goes on.
    set_update_download_progress(PHASE_IDLE, 0, std::nullopt, 0);
    auto installed = install_update_and_restart_impl(host, artifact_path, seam);
    // As on the asynchronous path: a phase left at "installing" would keep
    // every later asynchronous install refused until a restart.
    if (!installed)
        set_update_download_progress(PHASE_ERROR, 0, std::nullopt, 0);
    return installed;
}

// The answer says whether the request was accepted, not whether the install worked; the outcome
// shows later in the progress phase.
bool install_update_and_restart_async(std::function<std::expected<InstallHost, std::string>()> host,
    std::optional<std::string> artifact_path)
{
    bool accepted = false;
    // The test and the change to queued happen under one hold, so of two simultaneous calls just
    // one is accepted. After an idle or error phase a new install may begin.
    update_download_progress_cell().hold([&accepted](UpdateDownloadProgress& progress) {
        if (progress.phase == PHASE_QUEUED || progress.phase == PHASE_DOWNLOADING || progress.phase == PHASE_INSTALLING)
            return;
        progress = make_update_download_progress(PHASE_QUEUED, 0, std::nullopt, 0);
        accepted = true;
    });
    if (!accepted)
        return false;
    // Captures nothing, so it can be copied into the thread and still be used in the catch below.
    auto const failed = [](std::string const& error) {
        log_update_error("install_update_and_restart async failed: " + error);
        set_update_download_progress(PHASE_ERROR, 0, std::nullopt, 0);
    };
    try {
        // The thread is detached and can outlive this call, so it owns its captures and refers to
        // no local. The host is built on the thread too, which keeps that work off the caller and
        // sends its failure down the same path.
        std::thread([host = std::move(host), artifact_path = std::move(artifact_path), failed] {
            auto ready = host();
            auto installed = ready ? install_update_and_restart_impl(*ready, artifact_path)
                                   : std::expected<void, std::string>(std::unexpected(ready.error()));
            if (!installed)
                failed(installed.error());
        }).detach();
    } catch (std::system_error const& error) {
        // std::thread throws when no thread can be started. Without this the phase would stay
        // queued and refuse later installs. The call still answers true, and the error phase tells
        // the rest.
        failed(error.what());
    }
    return true;
}

} // namespace updates
