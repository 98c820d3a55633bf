/*
 * Fetches a shared skill archive, verifies it in memory, stores it in a cache directory and hands
 * the file to the Gateway. Control runs straight through the download function: the payload must
 * pass its checks before the disk is touched, and old cache files are cleared before a new one is
 * created. Outside effects such as the request, clock, file system, broker and delayed deletion
 * come in through the seams, so the same steps run against substitutes. Two mechanisms remove
 * handed-over files: a timer for each one, and the age-based clean-up at the start of a later
 * download.
 */
#include "gateway_commands/skill_download.h"

#include "marketplace/talvo_api.h"
#include "marketplace/talvo_uploads.h"
#include "base/base64.h"
#include "base/string_utils.h"
#include "capability/path_variables.h"
#include "fs/crash_safe_write.h"
#include "fs/create_directories.h"
#include "runtime/thread_pool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace gateway_commands {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view INVALID_PAYLOAD = "skill.download.invalid_payload";
constexpr std::string_view INTEGRITY_MISSING = "skill.download.integrity_missing";
constexpr std::string_view INTEGRITY_INVALID = "skill.download.integrity_invalid";
constexpr std::string_view CACHE_UNAVAILABLE = "skill.download.cache_unavailable";
constexpr std::string_view CACHE_WRITE_FAILED = "skill.download.cache_write_failed";

std::unexpected<std::string> skill_download_failure(std::string_view code)
{
    return std::unexpected(std::string(code));
}

// Accepts both letter cases; the payload check lowers the digest before comparing it.
bool is_hex_digest(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::chrono::system_clock::time_point modification_time(struct stat const& info)
{
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// An open cache file with its path. Nothing closes the descriptor on destruction: the function
// that writes the file must be given it exactly once, and closes it on success and failure alike.
struct CacheFile {
    std::filesystem::path path;
    int fd = -1;
};

// Exclusive creation, so two downloads never share a file and a planted
// link is never written through.
std::expected<CacheFile, std::string> create_cache_file(file_io::Fs& fs, SkillPackageBroker& broker,
    std::filesystem::path const& dir)
{
    for (int attempt = 0; attempt < SKILL_DOWNLOAD_NAME_ATTEMPTS; ++attempt) {
        auto path = dir / (broker.generate_source_file_ref() + ".zip");
        auto fd = fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd)
            return CacheFile { std::move(path), *fd };
        // Only a name collision is worth another attempt with a new reference. Other errors, such
        // as a full disk, would most likely repeat, so they end the loop at once.
        if (fd.error().code != file_io::EXISTS)
            return skill_download_failure(CACHE_WRITE_FAILED);
    }
    return skill_download_failure(CACHE_WRITE_FAILED);
}

// Writes, flushes and closes, keeping the first error of the three. The close is attempted even
// after a failed write, so the descriptor does not leak, and a close error alone also counts as
// failure. After a failure the partial file is removed.
std::expected<void, std::string> write_and_flush(file_io::Fs& fs, CacheFile const& file, std::string_view bytes)
{
    auto written = file_io::write_all(fs, file.fd, bytes);
    if (written)
        written = fs.fsync(file.fd);
    auto closed = fs.close(file.fd);
    if (written && !closed)
        written = std::move(closed);
    if (written)
        return {};
    (void)fs.unlink(file.path);
    std::string text(CACHE_WRITE_FAILED);
    text.append(": ").append(written.error().message);
    return std::unexpected(std::move(text));
}

} // namespace

std::expected<SkillArchive, std::string> check_skill_payload(ordered_json payload)
{
    // Stays null for a payload that is not an object, which ends the check before any other member
    // is looked up. It points into the payload, so the payload must stay in place while it is
    // used.
    auto* content = payload.is_object() && payload.contains("content_base64") ? &payload["content_base64"] : nullptr;
    if (!content || !content->is_string() || string_utils::trim(content->get_ref<std::string const&>()).empty())
        return skill_download_failure(INVALID_PAYLOAD);
    // A digest that is present but malformed, for example 63 characters long, is reported as
    // missing. The "invalid" code is kept for content that does not match its length or digest.
    auto const digest_member = payload.find("archive_digest");
    if (digest_member == payload.end() || !digest_member->is_string()
        || !is_hex_digest(string_utils::trim(digest_member->get_ref<std::string const&>())))
        return skill_download_failure(INTEGRITY_MISSING);
    auto const size_member = payload.find("size_bytes");
    // The parser keeps non-negative integers unsigned; "-0" stays signed and
    // a fraction part, even ".0", makes a float, so both are refused.
    if (size_member == payload.end() || !size_member->is_number_unsigned())
        return skill_download_failure(INVALID_PAYLOAD);
    auto const size = size_member->get<std::uint64_t>();
    std::string& text = content->get_ref<std::string&>();
    // The text is measured with its surrounding blanks. Both limits are tested here so that an
    // oversized payload is refused before any decoding work.
    if (size > SKILL_PACKAGE_MAX_BYTES || text.size() > SKILL_PACKAGE_MAX_BASE64_CHARS)
        return skill_download_failure("skill.download.file_too_large");
    std::string const digest = string_utils::ascii_lower(string_utils::trim(digest_member->get_ref<std::string const&>()));
    std::string_view const trimmed = string_utils::trim(text);
    // Position and length are kept as numbers because the view points into the text that is moved
    // away next. For "  QUJD" they are 2 and 4; decoding that range leaves the three bytes "ABC",
    // so the stated size must be 3.
    auto const offset = static_cast<std::size_t>(trimmed.data() - text.data());
    auto const length = trimmed.size();
    // The archive takes the Base64 text's place: the payload is never held twice.
    std::string bytes = std::move(text);
    if (!base::base64_decode_in_place(bytes, offset, length, base::Base64Form::StandardPadded))
        return skill_download_failure(INVALID_PAYLOAD);
    // The cheap length comparison comes first and spares hashing an archive that is already known
    // to be wrong.
    if (bytes.size() != size)
        return skill_download_failure(INTEGRITY_INVALID);
    if (auth_nemora::sha256_hex(bytes) != digest)
        return skill_download_failure(INTEGRITY_INVALID);
    return SkillArchive { std::move(bytes) };
}

// Looks at each entry by itself, so one that cannot be read does not stop the others. A file that
// a parallel download has just written is too young to be removed here.
void cleanup_expired_skill_downloads(file_io::Fs& fs, std::filesystem::path const& dir,
    std::chrono::system_clock::time_point now)
{
    auto names = fs.list_dir(dir);
    if (!names)
        return;
    for (auto const& name : *names) {
        auto const path = dir / name;
        // The entry's own metadata: a link is judged as a link, a FIFO is
        // never opened.
        auto info = fs.lstat(path);
        if (!info)
            continue;
        auto const modified = modification_time(*info);
        if (modified > now || now - modified <= SKILL_DOWNLOAD_LIFETIME)
            continue;
        if (S_ISREG(info->st_mode))
            (void)fs.unlink(path);
    }
}

// The broker is looked up once, when the seams are built. Installing another broker later does not
// change seams that already exist.
SkillDownloadSeams live_skill_download_seams(std::string bundle_identifier)
{
    return {
        .fetch = [](SkillDownloadRequest const& request) {
            // Borrows the headers from the request, so the pointer is valid only as long as the
            // request; null means that none were given.
            auto const* headers = request.headers ? &*request.headers : nullptr;
            return auth_nemora::download_talvo_skill_package_json(request.nemora_auth_base, request.token,
                request.skill_id, headers, request.execution_id);
        },
        .broker = &default_skill_package_broker(),
        .fs = &file_io::default_fs(),
        .cache_root = [identifier = std::move(bundle_identifier)] {
            return capability::path_variable("APPCACHE", identifier);
        },
        .wall_clock = [] { return std::chrono::system_clock::now(); },
        .schedule_deletion = [](std::filesystem::path path) {
            // Not tracked and not kept across a restart: the next download's
            // clean-up removes what an ended process leaves.
            (void)runtime::spawn_long_lived("skill-cache-gc", [path = std::move(path)] {
                // The deletion may find the file already removed by a later download's clean-up,
                // so its result is ignored.
                std::this_thread::sleep_for(SKILL_DOWNLOAD_LIFETIME);
                (void)file_io::default_fs().unlink(path);
            });
        },
    };
}

// Each seam must be set: the pointers are dereferenced and the functions called without a check.
// The steps run on the calling thread, and a failing step returns before the later ones start.
std::expected<SkillPackageSelection, std::string> download_shared_skill_package(
    gateway_runtime::GatewayRuntimeState& state, SkillDownloadRequest const& request, SkillDownloadSeams const& seams)
{
    std::string_view const skill_id = string_utils::trim(request.skill_id);
    if (skill_id.empty() || skill_id.size() > 256)
        return skill_download_failure("skill.download.invalid_skill_id");
    auto payload = seams.fetch(request);
    if (!payload)
        return std::unexpected(std::move(payload.error()));
    auto archive = check_skill_payload(std::move(*payload));
    if (!archive)
        return std::unexpected(std::move(archive.error()));

    // The cache directory is resolved only now, so a failed request or a bad payload leaves
    // nothing on disk.
    auto root = seams.cache_root();
    if (!root)
        return skill_download_failure(CACHE_UNAVAILABLE);
    file_io::Fs& fs = *seams.fs;
    auto const dir = *root / SKILL_DOWNLOAD_DIR_NAME;
    if (!file_io::create_directories(fs, dir, 0700))
        return skill_download_failure(CACHE_UNAVAILABLE);
    // Confirms that the path really is a directory before anything is listed or created in it.
    if (auto info = fs.stat(dir); !info || !S_ISDIR(info->st_mode))
        return skill_download_failure(CACHE_UNAVAILABLE);
    cleanup_expired_skill_downloads(fs, dir, seams.wall_clock());

    SkillPackageBroker& broker = *seams.broker;
    auto file = create_cache_file(fs, broker, dir);
    if (!file)
        return std::unexpected(std::move(file.error()));
    if (auto written = write_and_flush(fs, *file, archive->bytes); !written)
        return std::unexpected(std::move(written.error()));
    archive->bytes = {};

    // A file the selection refused stays for the next clean-up; one the
    // Gateway never heard of goes at once.
    auto selection = hand_over_skill_package(state, broker, file->path);
    if (!selection) {
        // This is the one refusal in which the reference has been withdrawn and the Gateway was
        // not told of the file, so nobody can still need it. A registration conflict, like a
        // refused selection, leaves the file to age out.
        if (selection.error() == SOURCE_REF_DISPATCH_FAILED)
            (void)fs.unlink(file->path);
        return selection;
    }
    // Reached only after a successful hand-over, so refused files get no timer.
    seams.schedule_deletion(file->path);
    return selection;
}

} // namespace gateway_commands
