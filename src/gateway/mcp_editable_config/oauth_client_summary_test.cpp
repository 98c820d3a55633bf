/*
 * Runs the reader against real files in temporary directories and compares the summary's
 * serialised JSON, which checks the values, the key order and the absence of the secret together.
 * A large table covers the contents of the settings file, from a missing file to unusual secrets
 * and methods. Two further tests cover which directory is read and how read failures are told
 * apart from a missing file. The MCP configuration file itself is never created, since only its
 * parent directory matters to the reader.
 */
#include "gateway/mcp_editable_config/oauth_client_summary.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <variant>

namespace mcp_editable_config {
namespace {

namespace stdfs = std::filesystem;
using file_io::ScopedTempDir;

// Both messages are written out again so that a change of wording in the implementation is
// noticed.
char const* const NOT_JSON = "Current OAuth client settings are not valid JSON.";
char const* const UNREADABLE = "Unable to read the current OAuth client settings.";
// Cases that spell the secret inside a raw string must use this same text, or the leak check at
// the end of the loop would search for something that was never stored.
char const* const SECRET = "s3cr3t-value";

void put(stdfs::path const& path, std::string const& content)
{
    // Binary mode keeps bytes such as 0xFF and line ends unchanged. The temporary stream closes at
    // the end of the statement, so the content is on file before the reader opens it.
    std::ofstream(path, std::ios::binary) << content;
}

// One server entry "srv" with the given client information.
std::string entry(std::string requested_scope, std::string client_information)
{
    // Both arguments are pasted in as raw JSON, so a string has to bring its own quotes, as in
    // R"("read")". This lets a case put an array or a number where a string is expected.
    return R"({"srv":{"requestedScope":)" + requested_scope + R"(,"clientInformation":)" + client_information + "}}";
}

TEST(OAuthClientSummary, summarises_one_server_entry_without_its_secret)
{
    struct None { };
    // Wraps the error text so that it is a different alternative from the summary's JSON, which is
    // text as well.
    struct Fails {
        char const* text;
    };
    using Outcome = std::variant<None, std::string, Fails>; // no summary, the summary's JSON, or the failure
    std::string const client = R"({"client_id":"cid"})";
    std::string const with_secret = R"({"client_id":"cid","client_secret":")" + std::string(SECRET) + R"("})";
    struct Case {
        char const* what;
        // No value means that the file is not created at all, unlike "", which creates an empty
        // file and expects a parse error.
        std::optional<std::string> file;
        Outcome outcome;
    } const cases[] = {
        { "no settings file", std::nullopt, None {} },
        { "only an opening brace", "{", Fails { NOT_JSON } },
        { "an empty file", "", Fails { NOT_JSON } },
        { "text that is not UTF-8", "{\"srv\":\"\xff\"}", Fails { UNREADABLE } },
        { "a top level that is not an object", "[]", None {} },
        { "no entry for the server", R"({"other":{}})", None {} },
        { "an entry that is not an object", R"({"srv":"x"})", None {} },
        { "no requested scope", R"({"srv":{"clientInformation":{"client_id":"cid"}}})", None {} },
        { "a requested scope that is not a string", entry("[\"read\"]", client), None {} },
        { "the smallest usable entry", entry(R"("read")", client),
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["read"],"tokenEndpointAuthMethod":"none"})" },
        { "repeated scopes kept once in first order", entry(R"("read  write read")", client),
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["read","write"],"tokenEndpointAuthMethod":"none"})" },
        { "tokens with a quote or a backslash dropped", entry(R"("read a\"b c\\d write")", client),
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["read","write"],"tokenEndpointAuthMethod":"none"})" },
        { "tokens outside printable ASCII dropped", entry(R"("r\u00e9ad write\u0001 x")", client),
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["x"],"tokenEndpointAuthMethod":"none"})" },
        { "Unicode white space separates", entry(R"("\tread\u3000write\u00a0profile:email\n")", client),
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["read","write","profile:email"],"tokenEndpointAuthMethod":"none"})" },
        { "white space only", entry(R"("  \t ")", client), None {} },
        { "only invalid tokens", entry(R"("a\"b")", client), None {} },
        { "no client information", R"({"srv":{"requestedScope":"read"}})", None {} },
        { "client information that is not an object", entry(R"("read")", "[]"), None {} },
        { "no client id", entry(R"("read")", "{}"), None {} },
        { "a client id that is not a string", entry(R"("read")", R"({"client_id":7})"), None {} },
        { "a client id of spaces only", entry(R"("read")", R"({"client_id":"   "})"), None {} },
        { "a client id trimmed", entry(R"("read")", R"({"client_id":"  cid \u2003"})"),
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["read"],"tokenEndpointAuthMethod":"none"})" },
        { "a secret and no method", entry(R"("read")", with_secret),
            R"({"clientId":"cid","hasClientSecret":true,"scopes":["read"],"tokenEndpointAuthMethod":"client_secret_post"})" },
        { "a blank secret counts as none", entry(R"("read")", R"({"client_id":"cid","client_secret":"  "})"),
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["read"],"tokenEndpointAuthMethod":"none"})" },
        { "a secret that is not a string counts as none", entry(R"("read")", R"({"client_id":"cid","client_secret":1})"),
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["read"],"tokenEndpointAuthMethod":"none"})" },
        { "a stated method is kept",
            entry(R"("read")", R"({"client_id":"cid","client_secret":"s3cr3t-value","token_endpoint_auth_method":"client_secret_basic"})"),
            R"({"clientId":"cid","hasClientSecret":true,"scopes":["read"],"tokenEndpointAuthMethod":"client_secret_basic"})" },
        { "a stated method is kept without a secret",
            entry(R"("read")", R"({"client_id":"cid","token_endpoint_auth_method":"client_secret_post"})"),
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["read"],"tokenEndpointAuthMethod":"client_secret_post"})" },
        { "a method in other letter case is treated as absent",
            entry(R"("read")", R"({"client_id":"cid","client_secret":"s3cr3t-value","token_endpoint_auth_method":"Client_Secret_Basic"})"),
            R"({"clientId":"cid","hasClientSecret":true,"scopes":["read"],"tokenEndpointAuthMethod":"client_secret_post"})" },
        { "a method is not trimmed", entry(R"("read")", R"({"client_id":"cid","token_endpoint_auth_method":" none"})"),
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["read"],"tokenEndpointAuthMethod":"none"})" },
        { "an unknown method", entry(R"("read")", R"({"client_id":"cid","client_secret":"x","token_endpoint_auth_method":"private_key_jwt"})"),
            R"({"clientId":"cid","hasClientSecret":true,"scopes":["read"],"tokenEndpointAuthMethod":"client_secret_post"})" },
        { "other keys and servers are ignored",
            R"({"a":1,"srv":{"requestedScope":"read","clientInformation":{"client_id":"cid","redirect_uris":["x"]},"tokens":{"access_token":"t"}}})",
            R"({"clientId":"cid","hasClientSecret":false,"scopes":["read"],"tokenEndpointAuthMethod":"none"})" },
    };
    for (auto const& c : cases) {
        // A new directory for every case, so the case without a file cannot find one left by
        // another case.
        ScopedTempDir tmp;
        stdfs::create_directories(tmp.path() / "mcp");
        if (c.file)
            put(tmp.path() / "mcp" / "mcp-oauth.json", *c.file);
        auto summary = read_pre_registered_oauth_client_summary(tmp.path() / "mcp" / "mcp.json", "srv");
        if (auto const* failure = std::get_if<Fails>(&c.outcome)) {
            // A fatal assertion, because error() may only be called on a result that holds no
            // value.
            ASSERT_FALSE(summary) << c.what;
            EXPECT_EQ(summary.error(), failure->text) << c.what;
            continue;
        }
        ASSERT_TRUE(summary) << c.what << ": " << summary.error();
        if (std::holds_alternative<None>(c.outcome)) {
            // An unusable entry must be a success holding nothing. The assertion above has already
            // ruled out an error.
            EXPECT_FALSE(summary->has_value()) << c.what;
            continue;
        }
        ASSERT_TRUE(summary->has_value()) << c.what;
        std::string const dumped = summary_json(**summary).dump();
        // Compares the whole text, so an additional, missing or reordered key fails as well as a
        // wrong value.
        EXPECT_EQ(dumped, std::get<std::string>(c.outcome)) << c.what;
        // Has force in the cases that store SECRET. It repeats part of the comparison above so
        // that a leak is named as such in the output.
        EXPECT_EQ(dumped.find(SECRET), std::string::npos) << c.what << ": the secret leaked";
    }
}

// Both directories hold a usable entry for the same server name, so reading the wrong one would
// produce "a" and "from-a" instead of no result.
TEST(OAuthClientSummary, the_settings_are_read_beside_the_given_configuration_file)
{
    ScopedTempDir tmp;
    stdfs::create_directories(tmp.path() / "a");
    stdfs::create_directories(tmp.path() / "b");
    put(tmp.path() / "a" / "mcp-oauth.json", entry(R"("from-a")", R"({"client_id":"a"})"));
    put(tmp.path() / "b" / "mcp-oauth.json", entry(R"("from-b")", R"({"client_id":"b"})"));
    auto summary = read_pre_registered_oauth_client_summary(tmp.path() / "b" / "mcp.json", "srv");
    // Covers both layers, the expected and the optional inside it, before the double dereference
    // below.
    ASSERT_TRUE(summary && summary->has_value());
    EXPECT_EQ((*summary)->clientId, "b");
    EXPECT_EQ((*summary)->scopes, std::vector<std::string> { "from-b" });
}

TEST(OAuthClientSummary, a_read_failure_other_than_a_missing_file_is_an_error)
{
    ScopedTempDir tmp;
    // Creates a directory under the settings file's name, so the path exists but cannot be read as
    // a file. This must not be mistaken for a missing file, which would give an empty success.
    stdfs::create_directories(tmp.path() / "dir" / "mcp-oauth.json");
    EXPECT_EQ(read_pre_registered_oauth_client_summary(tmp.path() / "dir" / "mcp.json", "srv").error(), UNREADABLE)
        << "a directory in the file's place";

    // The file is usable, so the failure expected below can come only from the injected fault.
    put(tmp.path() / "mcp-oauth.json", entry(R"("read")", R"({"client_id":"cid"})"));
    file_io::FaultFs fs(file_io::default_fs());
    // Makes the first step through this file system fail with EIO, an error other than "not
    // found".
    fs.fail_step(1, EIO);
    EXPECT_EQ(read_pre_registered_oauth_client_summary(tmp.path() / "mcp.json", "srv", fs).error(), UNREADABLE);
    // The same read succeeds once the fault is spent, which shows that the file was good and that
    // the earlier failure was not remembered.
    EXPECT_TRUE(read_pre_registered_oauth_client_summary(tmp.path() / "mcp.json", "srv", fs).value().has_value());
}

} // namespace
} // namespace mcp_editable_config
