// Build step: turns the front-end's build output into data compiled into the
// executable. Every file becomes one Brotli stream pulled in with .incbin;
// the script hashes the page's content security policy needs and a build
// nonce go into a generated table.
//
//   embed_frontend <dist dir> <output dir>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    // A file that cannot be opened leaves the stream failed without end-of-file, which throws. An
    // empty file sets the fail bit on the output stream only, so it comes back as an empty string.
    if (!in.good() && !in.eof())
        throw std::runtime_error("cannot read " + path.string());
    return out.str();
}

// Writes only when the content changed, so unchanged outputs keep their time.
void write_if_changed(fs::path const& path, std::string const& content)
{
    if (fs::exists(path) && read_file(path) == content)
        return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// The window is fitted to the file: the streaming decoder sizes its ring
// buffer by the window, so a 4 MiB window costs every small file's lookup a
// 4 MiB allocation.
int fitted_window(std::size_t size)
{
    // A Brotli window of w bits reaches back 2^w - 16 bytes, and the loop takes the smallest that
    // spans the file. 1008 bytes fit 10 bits (1024 - 16), 1009 bytes need 11, and 5000 bytes need
    // 13, since 12 bits reach only 4080. Files too large for the maximum still get the maximum.
    int window = BROTLI_MIN_WINDOW_BITS;
    while (window < BROTLI_MAX_WINDOW_BITS && (std::size_t(1) << window) - 16 < size)
        ++window;
    return window;
}

std::string brotli(std::string const& input)
{
    // Sized for the worst case, so even incompressible input fits; size then returns the real
    // length, and the rest is cut off.
    std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, fitted_window(input.size()), BROTLI_MODE_GENERIC, input.size(),
            reinterpret_cast<std::uint8_t const*>(input.data()), &size, reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

// Builds a policy source expression; the single quotes are part of its syntax. The 32 digest bytes
// become 44 base64 characters, and the encoder also writes a terminating NUL that its returned
// length leaves out, so 45 of the 64 bytes are used.
std::string csp_hash(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    unsigned char encoded[64];
    int length = EVP_EncodeBlock(encoded, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

std::string lower(std::string text)
{
    // Taking the character as unsigned matters: tolower is undefined for negative values, which
    // UTF-8 bytes would be where char is signed. The length never changes, so offsets in the
    // result also hold in the original.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The exact text of each script element without a src attribute.
std::vector<std::string> inline_scripts(std::string const& html)
{
    std::vector<std::string> scripts;
    // Tags are searched in the lower-case copy, but the script is cut from the original at the
    // same offsets. The browser hashes the text exactly as served, so folded case or trimmed
    // blanks would give a hash that does not match.
    std::string folded = lower(html);
    std::size_t at = 0;
    while ((at = folded.find("<script", at)) != std::string::npos) {
        std::size_t tag_end = folded.find('>', at);
        if (tag_end == std::string::npos)
            break;
        std::string tag = folded.substr(at, tag_end - at);
        std::size_t close = folded.find("</script", tag_end);
        if (close == std::string::npos)
            break;
        bool has_src = false;
        // Counts only as an attribute when a blank precedes it and "=" follows, with blanks
        // allowed between. In data-src="x" the character before is "-", so that script is still
        // treated as inline.
        for (std::size_t src = tag.find("src"); src != std::string::npos; src = tag.find("src", src + 3)) {
            char before = src == 0 ? ' ' : tag[src - 1];
            std::size_t after = tag.find_first_not_of(" \t\r\n", src + 3);
            if ((before == ' ' || before == '\t' || before == '\n' || before == '\r') && after != std::string::npos && tag[after] == '=')
                has_src = true;
        }
        if (!has_src)
            scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        // Resuming at the closing tag is enough: "</script" does not match "<script", so the
        // search moves on to the next element.
        at = close;
    }
    return scripts;
}

std::string cpp_string(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7f) {
            // Octal escapes end after three digits, so a digit that follows in the text is not
            // absorbed, as it would be with a hexadecimal escape. A newline becomes \012 and the
            // two bytes of "é" become \303\251.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// Unix milliseconds and a random number; neither part may occur in an asset,
// so the page can never carry the native side's build identity.
std::string build_nonce(std::vector<std::string> const& contents)
{
    std::random_device device;
    for (;;) {
        auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::string first = std::to_string(millis);
        std::string second = std::to_string(std::uniform_int_distribution<int>(10000, 99999)(device));
        // A match anywhere in any uncompressed file rejects the pair, even inside a longer number.
        // Each retry reads the clock and draws the five-digit number again.
        bool found = std::any_of(contents.begin(), contents.end(), [&](std::string const& content) {
            return content.find(first) != std::string::npos || content.find(second) != std::string::npos;
        });
        if (!found)
            return first + "-" + second;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: embed_frontend <dist dir> <output dir>\n";
        return 2;
    }
    try {
        fs::path dist = fs::canonical(argv[1]);
        fs::path out = argv[2];
        fs::create_directories(out / "blobs");

        // The map's byte order is the order of the generated asset table, which lookup_asset needs
        // for its binary search. It also fixes the blob numbers for a given set of files.
        std::map<std::string, fs::path> files;
        for (auto const& entry : fs::recursive_directory_iterator(dist)) {
            if (entry.is_regular_file())
                files["/" + fs::relative(entry.path(), dist).generic_string()] = entry.path();
        }
        // Request handling falls back to this key last, so a front-end without it could not answer
        // unknown paths.
        if (!files.contains("/index.html"))
            throw std::runtime_error("the front-end build has no index.html");

        std::vector<std::string> contents;
        std::vector<std::string> global_hashes;
        std::map<std::string, std::vector<std::string>> page_hashes;
        std::ostringstream assembly;
        std::ostringstream table;
        assembly << "    .section .rodata\n";
        std::size_t index = 0;
        std::vector<std::pair<std::string, std::size_t>> sizes;
        for (auto const& [key, path] : files) {
            std::string content = read_file(path);
            // Script files are hashed whole into one list shared by the pages, while inline
            // scripts are recorded under their own page. A page without inline scripts gets no
            // entry, so no empty array is generated for it below.
            if (key.ends_with(".js"))
                global_hashes.push_back(csp_hash(content));
            if (key.ends_with(".html")) {
                for (auto const& script : inline_scripts(content))
                    page_hashes[key].push_back(csp_hash(script));
            }
            std::string compressed = brotli(content);
            // Made absolute so that .incbin finds the blob whatever directory the assembler runs
            // in.
            fs::path blob = fs::absolute(out / "blobs" / (std::to_string(index) + ".br"));
            write_if_changed(blob, compressed);
            // The digest makes the assembly change whenever a blob does, so
            // the object that pulls the blob in is rebuilt.
            assembly << "    /* " << key << " " << csp_hash(compressed) << " */\n"
                     << "    .global orvex_frontend_blob_" << index << "\n"
                     << "    .hidden orvex_frontend_blob_" << index << "\n"
                     << "    .balign 16\n"
                     << "orvex_frontend_blob_" << index << ":\n"
                     << "    .incbin \"" << blob.string() << "\"\n";
            // The table needs the length as a number, because the blob symbols are declared as
            // arrays of unknown bound.
            sizes.emplace_back(key, compressed.size());
            // Kept for build_nonce. Hashing and compression must come before this move, which
            // gives the text away.
            contents.push_back(std::move(content));
            ++index;
        }
        // Marks the object as not needing an executable stack; without this section a linker may
        // assume that it does.
        assembly << "    .section .note.GNU-stack,\"\",@progbits\n";

        table << "// Generated by embed_frontend from the front-end build output.\n"
              << "#include \"app/context/embedded_assets.h\"\n\n";
        for (std::size_t i = 0; i < sizes.size(); ++i)
            table << "extern \"C\" unsigned char const orvex_frontend_blob_" << i << "[];\n";
        table << "\nnamespace app_context {\n\nnamespace {\n\n"
              << "constexpr EmbeddedAsset ASSETS[] = {\n";
        for (std::size_t i = 0; i < sizes.size(); ++i)
            table << "    {" << cpp_string(sizes[i].first) << ", orvex_frontend_blob_" << i << ", " << sizes[i].second << "},\n";
        table << "};\n\nconstexpr std::string_view GLOBAL_SCRIPT_HASHES[] = {\n";
        for (auto const& hash : global_hashes)
            table << "    " << cpp_string(hash) << ",\n";
        // C++ has no zero-length arrays, so an empty list gets one filler element. The span
        // generated further down takes the real count, 0, and never shows it.
        if (global_hashes.empty())
            table << "    \"\",\n";
        table << "};\n\n";
        std::size_t page = 0;
        for (auto const& [key, hashes] : page_hashes) {
            table << "constexpr std::string_view PAGE_HASHES_" << page++ << "[] = {\n";
            for (auto const& hash : hashes)
                table << "    " << cpp_string(hash) << ",\n";
            table << "};\n";
        }
        table << "\nconstexpr InlineScriptHashes INLINE_SCRIPT_HASHES[] = {\n";
        // Restarts the numbering. Both loops walk the same map in the same order, so each key is
        // paired with its own PAGE_HASHES array.
        page = 0;
        for (auto const& [key, hashes] : page_hashes)
            table << "    {" << cpp_string(key) << ", PAGE_HASHES_" << page++ << "},\n";
        if (page_hashes.empty())
            table << "    {\"\", {}},\n";
        table << "};\n\n} // namespace\n\n"
              << "EmbeddedFrontend const& embedded_frontend()\n{\n"
              << "    static constexpr EmbeddedFrontend FRONTEND{\n"
              << "        .assets = ASSETS,\n"
              << "        .global_script_hashes = std::span(GLOBAL_SCRIPT_HASHES, " << global_hashes.size() << "),\n"
              << "        .inline_script_hashes = std::span(INLINE_SCRIPT_HASHES, " << page_hashes.size() << "),\n"
              << "        .build_nonce = " << cpp_string(build_nonce(contents)) << ",\n"
              << "    };\n    return FRONTEND;\n}\n\n} // namespace app_context\n";

        // With unchanged blobs and paths the assembly is identical and keeps its time. The table
        // carries a newly drawn nonce, so it is normally rewritten on each run.
        write_if_changed(out / "embedded_frontend.S", assembly.str());
        write_if_changed(out / "embedded_frontend.cpp", table.str());
    } catch (std::exception const& error) {
        std::cerr << "embed_frontend: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
