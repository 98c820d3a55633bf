#pragma once

// The front-end compiled into the executable: every file of its build output
// as one Brotli stream, keyed by "/"-prefixed relative path, with the script
// hashes the page's content security policy needs.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_context {

struct EmbeddedAsset {
    std::string_view key;
    unsigned char const* data;
    std::size_t size;
};

struct InlineScriptHashes {
    std::string_view key;
    std::span<std::string_view const> hashes;
};

struct EmbeddedFrontend {
    // Sorted by key, byte order.
    std::span<EmbeddedAsset const> assets;
    // "'sha256-…'" of every script file of the build.
    std::span<std::string_view const> global_script_hashes;
    // Per HTML asset, "'sha256-…'" of each inline script element's text.
    std::span<InlineScriptHashes const> inline_script_hashes;
    // Identifies this build of the front-end; found in no asset.
    std::string_view build_nonce;
};

// The front-end of this build (generated at build time).
EmbeddedFrontend const& embedded_frontend();

// Decompressed bytes of the asset, or none when the key is absent or its
// stream does not decompress. Nothing is cached.
std::optional<std::string> lookup_asset(EmbeddedFrontend const& frontend, std::string_view key);

// The inline-script hashes stored for an HTML asset; empty for other keys.
std::span<std::string_view const> inline_script_hashes(EmbeddedFrontend const& frontend, std::string_view key);

// One complete Brotli stream, read in place and decoded through a 4 KiB
// buffer into an output that starts at the compressed length. None on a
// truncated or corrupt stream or bytes after its end.
std::optional<std::string> brotli_decompress(std::span<unsigned char const> compressed);

} // namespace app_context
