#pragma once

// SHA-256 in the store's two forms: "sha256:" + 64 lowercase hex digits, the
// only form stored in records and manifests, and the bare 64 digits that
// sha256_file answers (compared with other bare digests, or sent where a
// record asks for a file's plain SHA-256).

#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace template_package_broker {

// Cannot fail.
std::string sha256_digest(std::string_view bytes);

// SHA-256 fed piece by piece, for callers that stream a file themselves.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream const&) = delete;
    Sha256Stream& operator=(Sha256Stream const&) = delete;

    void update(std::string_view bytes);
    // The 64 lowercase hex digits; the stream is spent.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// The bare digest of the file, streamed in 65,536-byte reads with a
// cancellation check before each; the file is never held whole. An
// interrupted read is not retried. STAGE_FAILED (the system's message is
// dropped) or CANCELLED.
[[nodiscard]] Result<std::string> sha256_file(file_io::Fs& fs, std::filesystem::path const& path);

// Exactly "sha256:" and 64 of '0'–'9', 'a'–'f'.
bool is_sha256_digest(std::string_view text);

} // namespace template_package_broker
