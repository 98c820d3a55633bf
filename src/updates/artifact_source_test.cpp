/*
 * Tests how artifact locations are resolved, how file URLs are decoded, how cache keys and paths
 * are built, and how file digests and sizes are reported. The location tests work on plain text
 * through where, which turns either kind of source into one comparable string; the digest test
 * uses real files and a FaultFs that fails a chosen step.
 */
#include "updates/artifact_source.h"
#include "updates/file_digests.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace updates {
namespace {

// The leading word keeps the two kinds apart, so a local path cannot pass for a URL with the same
// text.
std::string where(ArtifactSource const& source)
{
    if (auto const* remote = std::get_if<RemoteArtifact>(&source))
        return "remote " + remote->url;
    return "local " + std::get<LocalArtifact>(source).path.string();
}

TEST(ArtifactSource, EachFormOfTheArtifactsLocation)
{
    constexpr char META[] = "https://dl.example/orvex-app/desktop/v3/enterprise/update-meta-mac.json";
    struct Row {
        char const* metadata;
        char const* artifact;
        std::string expected;
    };
    for (Row const& row : {
             Row { META, "https://cdn.example/a.dmg", "remote https://cdn.example/a.dmg" },
             Row { META, "http://cdn.example/a.dmg", "remote http://cdn.example/a.dmg" },
             Row { META, "/releases/a.dmg", "remote https://dl.example/releases/a.dmg" },
             Row { META, "././a.dmg", "remote https://dl.example/orvex-app/desktop/v3/enterprise/a.dmg" },
             Row { META, "sub/a.dmg", "remote https://dl.example/orvex-app/desktop/v3/enterprise/sub/a.dmg" },
             Row { "https://dl.example", "/a.dmg", "remote https://dl.example/a.dmg" },
             Row { META, "file://file:///tmp/My%20App.dmg", "local /tmp/My App.dmg" },
             Row { META, "file:///tmp/caf%C3%a9.dmg", "local /tmp/caf\xC3\xA9.dmg" },
             Row { META, "file:///tmp/café.dmg", "local /tmp/café.dmg" },
             Row { META, "file:///tmp/%zz%4", "local /tmp/%zz@" },
             Row { "/srv/meta/update.json", "/abs/a.dmg", "local /abs/a.dmg" },
             Row { "/srv/meta/update.json", "a.dmg", "local /srv/meta/a.dmg" },
             Row { "/srv/meta/update.json", "release/a.dmg", "local /srv/release/a.dmg" },
             Row { "update.json", "a.dmg", "local ./a.dmg" },
             Row { "meta/update.json", "release/a.dmg", "local meta/release/a.dmg" },
         }) {
        EXPECT_EQ(where(artifact_source(row.metadata, row.artifact)), row.expected) << row.artifact;
    }
}

TEST(ArtifactSource, FileUrlDecodingKeepsWhatIsNotAnEscape)
{
    // The lone "%" is completed to "%00". The length is given because a plain C string would end
    // before the NUL byte.
    EXPECT_EQ(file_url_path("file:///a%"), std::string("/a\0", 3));
    // "%2" is completed to "%20", a space.
    EXPECT_EQ(file_url_path("file:///a%2"), "/a ");
    // "%g1" is not hex and stays, while "%41" after it still decodes to "A".
    EXPECT_EQ(file_url_path("/a%g1%41"), "/a%g1A");
    // The escape is cut short, but "z" is not hex, so no digit is added.
    EXPECT_EQ(file_url_path("/a%z"), "/a%z");
}

TEST(UpdateCache, KeysFromTheMd5OrTheUrl)
{
    EXPECT_EQ(update_cache_key("https://x/a.dmg", std::string_view(" ABCdef ")), "md5-abcdef");
    // This is the MD5 of no bytes, which an empty URL must give.
    EXPECT_EQ(update_cache_key("", std::nullopt), "url-d41d8cd98f00b204e9800998ecf8427e");
    // An MD5 of blanks must give the same key as no MD5 at all.
    EXPECT_EQ(update_cache_key("", std::string_view("  ")), "url-d41d8cd98f00b204e9800998ecf8427e");
    // The URL ends in ".zip", yet the cached file is still named ".dmg".
    auto paths = update_cache_paths("/tmp/u", "https://x/a.zip", std::nullopt);
    EXPECT_EQ(paths.directory, "/tmp/u/orvex-update-cache");
    EXPECT_EQ(paths.final_path, "/tmp/u/orvex-update-cache/" + update_cache_key("https://x/a.zip", std::nullopt) + ".dmg");
    EXPECT_EQ(paths.part_path.string(), paths.final_path.string() + ".part");
}

TEST(FileDigests, OnePassGivesBothDigestsAndReadFailuresAreNamed)
{
    file_io::ScopedTempDir dir;
    auto const path = dir.path() / "a.dmg";
    file_io::put_file(path, std::string(200'000, 'x'));
    auto digests = file_digests(file_io::default_fs(), path);
    ASSERT_TRUE(digests) << digests.error();
    // Digests are hex text: 16 bytes make 32 characters for MD5, and 32 bytes make 64 for SHA-256.
    EXPECT_EQ(digests->md5.size(), 32u);
    EXPECT_EQ(digests->sha256.size(), 64u);
    EXPECT_EQ(file_size_bytes(file_io::default_fs(), path), 200'000u);

    // An empty file is valid input and gives the well-known digests of no bytes, not an error.
    file_io::put_file(dir.path() / "empty", "");
    auto empty = file_digests(file_io::default_fs(), dir.path() / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    auto missing = file_digests(file_io::default_fs(), dir.path() / "missing");
    ASSERT_FALSE(missing);
    // The prefix names the step that failed, so opening, reading and sizing can be told apart in
    // the message.
    EXPECT_TRUE(missing.error().starts_with("open file for md5 failed: ")) << missing.error();
    EXPECT_TRUE(file_size_bytes(file_io::default_fs(), dir.path() / "missing").error().starts_with("read file size failed: "));

    file_io::FaultFs faults(file_io::default_fs());
    faults.fail_step(3, EIO); // open, one read, then the failing read
    // Some bytes were already read when the error comes, so the call must fail and not answer with
    // a digest of the first part.
    auto cut = file_digests(faults, path);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("read file for md5 failed: ")) << cut.error();
}

} // namespace
} // namespace updates
