/*
 * Finds an embedded file by its exact key and unpacks its Brotli stream into a new string on each
 * lookup, and finds the script hashes recorded for a page. The asset table must be sorted by key
 * for the binary search, while the hash table is scanned in turn. An absent key and a stream that
 * fails to decode both give an empty optional.
 */
#include "app/context/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace app_context {

namespace {

constexpr std::size_t BUFFER_SIZE = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

} // namespace

std::optional<std::string> brotli_decompress(std::span<unsigned char const> compressed)
{
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;
    std::string out;
    out.reserve(compressed.size());
    std::array<std::uint8_t, BUFFER_SIZE> output;
    // The stream is in memory already: the decoder reads it in place. Fed in
    // small pieces instead, it cannot size its ring buffer from the stream
    // and decodes several times slower.
    std::size_t available_in = compressed.size();
    std::uint8_t const* next_in = compressed.data();
    for (;;) {
        std::size_t available_out = output.size();
        std::uint8_t* next_out = output.data();
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appended before the result is examined, because the last chunk arrives together with
        // success.
        out.append(reinterpret_cast<char const*>(output.data()), output.size() - available_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream make it corrupt.
            if (available_in != 0)
                return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        // The whole stream was offered at once, so a request for more input means it is cut short.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

std::optional<std::string> lookup_asset(EmbeddedFrontend const& frontend, std::string_view key)
{
    auto it = std::lower_bound(frontend.assets.begin(), frontend.assets.end(), key,
        [](EmbeddedAsset const& asset, std::string_view wanted) { return asset.key < wanted; });
    // The search stops at the first key not less than the wanted one, which may be a different
    // key.
    if (it == frontend.assets.end() || it->key != key)
        return std::nullopt;
    return brotli_decompress({it->data, it->size});
}

std::span<std::string_view const> inline_script_hashes(EmbeddedFrontend const& frontend, std::string_view key)
{
    for (auto const& entry : frontend.inline_script_hashes) {
        if (entry.key == key)
            return entry.hashes;
    }
    return {};
}

} // namespace app_context
