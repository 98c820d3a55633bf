/*
 * Keeps packages that are ready to publish in the broker state and serves their bytes in chunks.
 * An entry is registered as a shared immutable object; a read takes its own reference under the
 * mutex and does the file work after releasing it, so slow reads do not hold up registration or
 * each other.
 */
#include "template_package_broker/package/prepared_publish.h"

#include "template_package_broker/store/front_matter.h"
#include "template_package_broker/store/store_primitives.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace template_package_broker {

nlohmann::ordered_json upload_json(PreparedTemplatePackageUpload const& upload)
{
    nlohmann::ordered_json out;
    out["uploadRef"] = upload.upload_ref;
    out["fileName"] = upload.file_name;
    out["sizeBytes"] = upload.size_bytes;
    out["sha256"] = upload.sha256;
    out["packageDigest"] = upload.package_digest;
    out["dependencyManifestDigest"] = upload.dependency_manifest_digest;
    return out;
}

void register_prepared_publish(TemplatePackageBrokerState& state, PreparedPublishPackage package)
{
    auto entry = std::make_shared<PreparedPublishPackage const>(std::move(package));
    std::lock_guard lock(state.prepared_publish_mutex);
    // The key refers to a string inside the object itself, which stays alive while its pointer
    // moves into the map.
    state.prepared_publish.insert_or_assign(entry->upload.upload_ref, std::move(entry));
}

Result<std::string> read_prepared_publish_chunk(
    TemplatePackageBrokerState& state, std::string_view upload_ref, std::uint64_t offset, std::uint64_t length)
{
    // Trimming serves only the test for a blank reference. The lookup uses the text as given, so "
    // publish_1" is not found.
    if (length < 1 || length > PUBLISH_CHUNK_MAX_BYTES || legacy_import::trim_white(upload_ref).empty())
        return fail(REF_INVALID);
    std::shared_ptr<PreparedPublishPackage const> entry;
    {
        std::lock_guard lock(state.prepared_publish_mutex);
        auto const found = state.prepared_publish.find(std::string(upload_ref));
        if (found == state.prepared_publish.end())
            return fail(REF_INVALID);
        // This reference keeps the entry alive if it is replaced during the read.
        entry = found->second;
    }
    std::uint64_t const now = now_ms();
    if (now != 0 && entry->expiry < now)
        return fail(REF_EXPIRED);
    // The first test keeps the sum from wrapping: offset UINT64_MAX with length 2 would add up to
    // 1 and pass the second.
    if (offset > UINT64_MAX - length || offset + length > entry->upload.size_bytes)
        return fail(REF_INVALID);

    // Reads only: several may run at once on one package, each with its own
    // descriptor and positioned reads.
    int const fd = ::open(entry->package_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(REF_INVALID);
    // The chunk is read straight into the answer: zero-filling 8 MiB first
    // costs as much again as the read.
    std::string bytes;
    bool whole = false;
    bytes.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            ssize_t const n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            // An early end of file stops the loop like an error does, and the short chunk is then
            // refused.
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        whole = done == size;
        return done;
    });
    ::close(fd);
    if (!whole)
        return fail(REF_INVALID);
    return bytes;
}

} // namespace template_package_broker
