// The skill package hand-over, the shared skill download and the editable MCP
// configuration against a Gateway life without a child process, with the
// broker, the service and the clock as test doubles.

#include "gateway_commands/mcp_commands.h"
#include "gateway_commands/skill_broker_for_test.h"
#include "gateway_commands/skill_download.h"
#include "gateway_commands/skill_packages.h"

#include "app/commands/gateway/fake_gateway_for_test.h"
#include "marketplace/talvo_uploads.h"
#include "base/base64.h"
#include "base/bounded_json.h"
#include "fs/scoped_temp_dir.h"
#include "gateway/mcp_editable_config/commit_identity_for_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>

namespace gateway_commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Fills the file with a single repeated letter, so a hand-over that succeeds with it shows that
// the name and the size decide, not whether the content is a real archive.
std::string write_file_of(fs::path const& path, std::size_t size)
{
    std::string bytes(size, 'z');
    file_io::put_file(path, bytes);
    return bytes;
}

TEST(SkillHandOver, a_bound_path_is_registered_and_bound_by_one_control_frame)
{
    FakeGateway gateway;
    // The hand-over needs a running life to queue its frame; without this call it ends in
    // skill.source_ref_dispatch_failed, as a later test shows.
    gateway.start_life();
    SkillBrokerForTest broker;
    file_io::ScopedTempDir dir;
    write_file_of(dir.path() / "SKILL.MD", 12);
    // Blanks before the path and the line break after it must be trimmed, because the frame below
    // is expected to carry the bare path.
    auto selection = bind_skill_package_path(*gateway.state, broker, "  " + (dir.path() / "SKILL.MD").string() + "\n");
    ASSERT_TRUE(selection) << selection.error();
    // Comparing the dumped text fixes the order of the members as well as their values; the order
    // is not alphabetical, so a sorted JSON object would fail here.
    EXPECT_EQ(selection_json(*selection).dump(),
        R"({"sourceFileRef":")" + selection->source_file_ref + R"(","fileName":"SKILL.MD","byteSize":12})");
    // A wait of 0ms means the frame has to be in the queue by the time the bind returns.
    auto frame = gateway.next_frame(0ms);
    ASSERT_TRUE(frame);
    // The expiry is the broker's test clock plus 600'000 ms, which is ten minutes.
    EXPECT_EQ(*frame, json({ { "type", "control" }, { "name", "package.source_ref" }, { "ref", selection->source_file_ref },
                          { "path", (dir.path() / "SKILL.MD").string() },
                          { "expiresAt", SkillBrokerForTest::NOW_MS + 600'000 } }));
    // The registry must hold this one reference with the same expiry the Gateway was told, so that
    // both sides let go of it at the same moment.
    EXPECT_EQ(broker.registry(), (std::map<std::string, std::uint64_t> { { selection->source_file_ref,
                                     SkillBrokerForTest::NOW_MS + 600'000 } }));
}

TEST(SkillHandOver, refusals_leave_nothing_registered_or_queued)
{
    file_io::ScopedTempDir dir;
    write_file_of(dir.path() / "notes.md", 1);
    // A name that is nothing but the suffix has no stem and counts as a wrong file type, not as a
    // zip package.
    write_file_of(dir.path() / ".zip", 1);
    // One byte above 20 MiB (20 * 1024 * 1024 = 20'971'520); the test without a Gateway uses
    // exactly that limit and gets past the size check.
    write_file_of(dir.path() / "big.zip", 20'971'521);
    // The suffix is acceptable, so the refusal can come from nothing but the kind of the entry.
    fs::create_directory(dir.path() / "folder.zip");
    struct Refusal {
        std::string path;
        std::string code;
    };
    // notes.md is refused although SKILL.MD and skill.md are taken elsewhere in these tests: for
    // Markdown the whole name counts, in either case, and not just the suffix.
    std::vector<Refusal> const refusals {
        { " \t\n", "package.invalid_file_type" },
        { (dir.path() / "notes.md").string(), "package.invalid_file_type" },
        { (dir.path() / ".zip").string(), "package.invalid_file_type" },
        { (dir.path() / "big.zip").string(), "package.file_too_large" },
        { (dir.path() / "folder.zip").string(), "package.not_a_regular_file" },
        { (dir.path() / "missing.zip").string(), "package.not_a_regular_file" },
    };
    FakeGateway gateway;
    gateway.start_life();
    SkillBrokerForTest broker;
    for (auto const& refusal : refusals) {
        auto selection = bind_skill_package_path(*gateway.state, broker, refusal.path);
        ASSERT_FALSE(selection) << refusal.path;
        EXPECT_EQ(selection.error(), refusal.code) << refusal.path;
    }
    // The blank path never reached the disk's check.
    EXPECT_EQ(broker.prepared_paths().size(), refusals.size() - 1);
    EXPECT_TRUE(broker.registry().empty());
    EXPECT_TRUE(gateway.nothing_queued());

    // This file would pass the checks on name, kind and size, which leaves the refused
    // registration as the reason for the error. That no frame is queued shows that registering has
    // to succeed before the Gateway is told.
    write_file_of(dir.path() / "a.zip", 1);
    broker.refuse_registrations();
    auto conflict = bind_skill_package_path(*gateway.state, broker, (dir.path() / "a.zip").string());
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(), "package.source_ref_conflict");
    EXPECT_TRUE(gateway.nothing_queued());
}

TEST(SkillHandOver, without_a_gateway_the_reference_is_taken_back)
{
    // The life is deliberately not started, so the control frame cannot be dispatched.
    FakeGateway gateway;
    SkillBrokerForTest broker;
    file_io::ScopedTempDir dir;
    write_file_of(dir.path() / "skill.md", 20'971'520);
    auto selection = bind_skill_package_path(*gateway.state, broker, (dir.path() / "skill.md").string());
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error(), "skill.source_ref_dispatch_failed");
    // The file got as far as the broker, so the empty registry below is not the result of an early
    // refusal.
    EXPECT_EQ(broker.prepared_paths().size(), 1u);
    EXPECT_TRUE(broker.registry().empty());
}

TEST(SkillHandOver, dialog_answers_become_null_codes_or_a_hand_over)
{
    FakeGateway gateway;
    gateway.start_life();
    SkillBrokerForTest broker;
    file_io::ScopedTempDir dir;
    // The upper-case suffix must be accepted as a package too, since the link below leads to this
    // file.
    write_file_of(dir.path() / "p.ZIP", 3);
    fs::create_symlink(dir.path() / "p.ZIP", dir.path() / "link.zip");

    auto cancelled = hand_over_picked_skill_package(*gateway.state, broker, { DialogOutcome::Cancelled, {} });
    // Cancelling is a success that holds no selection: the outer value is present and the inner
    // optional is empty. A caller has to test both levels before using the selection.
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    auto unavailable = hand_over_picked_skill_package(*gateway.state, broker, { DialogOutcome::Unavailable, {} });
    EXPECT_EQ(unavailable.error(), "skill.file_dialog_unavailable");
    // A dialog may answer with something that is no local path; it gets the file type code without
    // the broker being asked, which the empty list of prepared paths confirms.
    auto uri = hand_over_picked_skill_package(*gateway.state, broker,
        { DialogOutcome::Chosen, "sftp://host/p.zip" });
    EXPECT_EQ(uri.error(), "package.invalid_file_type");
    EXPECT_TRUE(broker.prepared_paths().empty());

    // A link to a package is followed to its file.
    auto linked = hand_over_picked_skill_package(*gateway.state, broker,
        { DialogOutcome::Chosen, (dir.path() / "link.zip").string() });
    ASSERT_TRUE(linked && *linked);
    // The name shown is that of the link the user picked, while the size of 3 comes from the file
    // behind it.
    EXPECT_EQ((*linked)->file_name, "link.zip");
    EXPECT_EQ((*linked)->byte_size, 3u);
    EXPECT_TRUE(gateway.next_frame(0ms));
}

// --- the download -----------------------------------------------------------

std::string skill_archive_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // 131 is odd, so the values run through all 256 bytes before they repeat: 7, 138, 13 and so
    // on. The content therefore includes zero bytes and bytes above 127, which a text-minded copy
    // would damage.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return bytes;
}

ordered_json skill_payload(std::string const& bytes)
{
    // The three members agree with each other, so a test can spoil one of them and know which
    // check has to answer.
    ordered_json payload;
    payload["content_base64"] = base::base64_encode(bytes, base::Base64Form::StandardPadded);
    payload["archive_digest"] = auth_nemora::sha256_hex(bytes);
    payload["size_bytes"] = bytes.size();
    return payload;
}

TEST(SkillPayload, checks_come_in_their_order_and_refuse_with_their_codes)
{
    // 1024 bytes are 341 groups of three and one byte over, so the Base64 has 1368 characters and
    // ends in two padding signs. The cases about padding depend on that remainder.
    std::string const bytes = skill_archive_bytes(1024);
    ordered_json const good = skill_payload(bytes);
    std::string const text = good["content_base64"];
    std::string const digest = good["archive_digest"];
    // Gives a copy of the good payload with one member replaced. A discarded value means that the
    // member is removed; null could not serve for that, because null is a value a payload can
    // really carry.
    auto with = [&](std::string const& key, ordered_json value) {
        ordered_json payload = good;
        if (value.is_discarded())
            payload.erase(key);
        else
            payload[key] = std::move(value);
        return payload;
    };
    auto const gone = ordered_json(ordered_json::value_t::discarded);
    // With both members gone the digest's code must come back, although a missing size alone gives
    // invalid_payload. This pins the digest check before the size check.
    ordered_json without_digest_or_size = good;
    without_digest_or_size.erase("archive_digest");
    without_digest_or_size.erase("size_bytes");
    std::string upper_digest = digest;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper_digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct PayloadCase {
        std::string what;
        ordered_json payload;
        std::string code; // empty: accepted
    };
    // The spoiled digests with a "g" or an inner blank keep 64 characters, so length alone cannot
    // refuse them. Sizes are parsed from text where the number's JSON type matters: 1024.0 is a
    // floating-point number although its value is whole. The u suffix gives the unsigned type that
    // the parser gives a plain 1024. The size above 20 MiB comes with only 1024 bytes of content,
    // so its code shows that the bound is tested before the sizes are compared.
    std::vector<PayloadCase> const cases {
        { "as sent", good, "" },
        { "upper-case digest between blanks", with("archive_digest", "  " + upper_digest + "\t"), "" },
        { "content between blanks", with("content_base64", "\n " + text + " "), "" },
        { "no content", with("content_base64", gone), "skill.download.invalid_payload" },
        { "blank content", with("content_base64", " \n"), "skill.download.invalid_payload" },
        { "content not text", with("content_base64", 1), "skill.download.invalid_payload" },
        { "no digest and no size", without_digest_or_size, "skill.download.integrity_missing" },
        { "digest of 63", with("archive_digest", digest.substr(1)), "skill.download.integrity_missing" },
        { "digest of 65", with("archive_digest", digest + "0"), "skill.download.integrity_missing" },
        { "digest not hex", with("archive_digest", "g" + digest.substr(1)), "skill.download.integrity_missing" },
        { "digest with an inner blank", with("archive_digest", digest.substr(0, 32) + " " + digest.substr(33)),
            "skill.download.integrity_missing" },
        { "size as text", with("size_bytes", "1024"), "skill.download.invalid_payload" },
        { "size with a fraction", with("size_bytes", ordered_json::parse("1024.0")), "skill.download.invalid_payload" },
        { "size 1e300", with("size_bytes", ordered_json::parse("1e300")), "skill.download.invalid_payload" },
        { "negative size", with("size_bytes", -1), "skill.download.invalid_payload" },
        { "minus zero", with("size_bytes", ordered_json::parse("-0")), "skill.download.invalid_payload" },
        { "no size", with("size_bytes", gone), "skill.download.invalid_payload" },
        { "size above 20 MiB", with("size_bytes", 20'971'521u), "skill.download.file_too_large" },
        { "white space inside", with("content_base64", text.substr(0, 8) + " " + text.substr(8)),
            "skill.download.invalid_payload" },
        { "line break inside", with("content_base64", text.substr(0, 76) + "\n" + text.substr(76)),
            "skill.download.invalid_payload" },
        { "padding in the middle", with("content_base64", text.substr(0, 8) + "=" + text.substr(9)),
            "skill.download.invalid_payload" },
        { "missing padding", with("content_base64", text.substr(0, text.find('='))), "skill.download.invalid_payload" },
        { "URL-safe alphabet", with("content_base64", "-_" + text.substr(2)), "skill.download.invalid_payload" },
        { "one byte short", with("size_bytes", 1023u), "skill.download.integrity_invalid" },
        { "another digest", with("archive_digest", auth_nemora::sha256_hex("other")), "skill.download.integrity_invalid" },
        { "not an object", ordered_json::array({ good }), "skill.download.invalid_payload" },
        { "null", nullptr, "skill.download.invalid_payload" },
    };
    for (auto const& c : cases) {
        auto archive = check_skill_payload(c.payload);
        if (c.code.empty()) {
            ASSERT_TRUE(archive) << c.what << ": " << archive.error();
            // Comparing with the original bytes shows that blanks around the content were dropped
            // before decoding and left no trace in the result.
            EXPECT_EQ(archive->bytes, bytes) << c.what;
        } else {
            ASSERT_FALSE(archive) << c.what;
            EXPECT_EQ(archive.error(), c.code) << c.what;
        }
    }
}

TEST(SkillPayload, the_text_bound_is_checked_before_anything_is_decoded)
{
    // Digest and size are well formed and fit "abc", so neither of them can be the reason for the
    // refusal.
    ordered_json payload = skill_payload("abc");
    // Not Base64 at all: only the bound can refuse it.
    payload["content_base64"] = std::string(SKILL_PACKAGE_MAX_BASE64_CHARS + 1, '!');
    EXPECT_EQ(check_skill_payload(payload).error(), "skill.download.file_too_large");

    // The largest package must still pass, so the bound on the text has to leave room for four
    // characters for each started group of three bytes.
    std::string const largest = skill_archive_bytes(SKILL_PACKAGE_MAX_BYTES);
    auto archive = check_skill_payload(skill_payload(largest));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->bytes.size(), SKILL_PACKAGE_MAX_BYTES);
}

TEST(SkillPayload, a_long_package_read_from_the_answer_text_checks_the_same)
{
    // Long enough that its Base64 is taken whole from the text, not lexed.
    std::string const bytes = skill_archive_bytes(150'000);
    std::string const text = skill_payload(bytes)["content_base64"];
    std::string const digest = auth_nemora::sha256_hex(bytes);
    // Builds the JSON by hand and puts the content in unescaped, so that a case can place escape
    // sequences of its own in the string. In the C++ source "\\n" is a backslash and an n, which
    // the JSON reader turns into a line break.
    auto answer = [&](std::string const& content, std::size_t size) {
        return R"({"data":{"content_base64":")" + content + R"(","archive_digest":")" + digest
            + R"(","size_bytes":)" + std::to_string(size) + "}}";
    };
    // 150'000 bytes divide by three, so the text has 200'000 characters without padding, and the
    // middle at 100'000 lies between two groups of four.
    std::size_t const middle = text.size() / 2;
    struct AnswerCase {
        std::string what;
        std::string answer;
        std::string code; // empty: accepted
    };
    // Cutting the last four characters leaves 199'996, which is still well-formed Base64 for
    // 149'997 bytes; the mismatch is found by the integrity check, not by the decoder. The escaped
    // slash is the same character once JSON is read, so that answer must be accepted.
    std::vector<AnswerCase> const cases {
        { "as sent", answer(text, bytes.size()), "" },
        { "between escaped blanks", answer("\\n " + text + "\\t", bytes.size()), "" },
        { "a slash escaped", answer(text.substr(0, text.find('/')) + "\\/" + text.substr(text.find('/') + 1), bytes.size()),
            "" },
        { "a character outside the alphabet", answer(text.substr(0, middle) + "!" + text.substr(middle + 1), bytes.size()),
            "skill.download.invalid_payload" },
        { "an escaped line break inside", answer(text.substr(0, middle) + "\\n" + text.substr(middle), bytes.size()),
            "skill.download.invalid_payload" },
        { "URL-safe alphabet", answer("-_" + text.substr(2), bytes.size()), "skill.download.invalid_payload" },
        { "last group cut", answer(text.substr(0, text.size() - 4), bytes.size()), "skill.download.integrity_invalid" },
        { "size one more", answer(text, bytes.size() + 1), "skill.download.integrity_invalid" },
        { "size above 20 MiB", answer(text, SKILL_PACKAGE_MAX_BYTES + 1), "skill.download.file_too_large" },
        { "not JSON", answer(text, bytes.size()) + "}", "skill.download.invalid_payload" },
    };
    for (auto const& c : cases) {
        auto body = base::parse_bounded_ordered_json_taking(c.answer);
        // An answer that does not parse is passed on as null, which check_skill_payload refuses as
        // invalid_payload; the extra closing brace takes this path.
        ordered_json payload = body ? std::move((*body)["data"]) : ordered_json(nullptr);
        auto archive = check_skill_payload(std::move(payload));
        if (c.code.empty()) {
            ASSERT_TRUE(archive) << c.what << ": " << archive.error();
            EXPECT_EQ(archive->bytes, bytes) << c.what;
        } else {
            ASSERT_FALSE(archive) << c.what;
            EXPECT_EQ(archive.error(), c.code) << c.what;
        }
    }
}

struct DownloadRig {
    FakeGateway gateway;
    SkillBrokerForTest broker;
    file_io::ScopedTempDir cache;
    // A test has to set this or fetch_error before a download gets as far as the fetch, which
    // reads the optional without checking it.
    std::optional<ordered_json> answer;
    std::optional<std::string> fetch_error;
    int fetches = 0;
    std::vector<fs::path> scheduled;
    // Taken once when the rig is made, so the time does not move while a download runs.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    // The member shares its name with the namespace alias. Uses such as fs::path in this struct
    // still work, because a name before :: is looked up among namespaces and types and skips data
    // members.
    file_io::Fs* fs = &file_io::default_fs();

    // The rig does not create this folder or its parent; the download has to do it, and one test
    // puts a plain file in the parent's place to prevent that.
    fs::path dir() const { return cache.path() / "io.orvex.test" / "skill-package-downloads"; }

    // The callbacks hold a pointer to the rig, so the rig must outlive the seams and must not be
    // moved. The answer and the error are read when the fetch runs, but the fs pointer is copied
    // here, so a replaced file system has to be set before this call.
    SkillDownloadSeams seams()
    {
        return {
            .fetch = [this](SkillDownloadRequest const&) -> std::expected<ordered_json, std::string> {
                // Counted before the outcome is chosen, so a failing request counts as well.
                ++fetches;
                if (fetch_error)
                    return std::unexpected(*fetch_error);
                return *answer;
            },
            .broker = &broker,
            .fs = fs,
            .cache_root = [this]() -> std::optional<fs::path> { return cache.path() / "io.orvex.test"; },
            .wall_clock = [this] { return now; },
            .schedule_deletion = [this](fs::path path) { scheduled.push_back(std::move(path)); },
        };
    }

    std::expected<SkillPackageSelection, std::string> download(std::string skill_id = "skill-1")
    {
        // The seams are built anew for each download, which is how a change to the rig between two
        // calls takes effect.
        return download_shared_skill_package(*gateway.state, { .token = "t", .skill_id = std::move(skill_id) }, seams());
    }
};

mode_t skill_mode_of(fs::path const& path)
{
    struct stat info {};
    // lstat judges the entry itself and would not follow a link. The check is an EXPECT because
    // ASSERT needs a void function; when it fails the zeroed struct gives mode 0.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // The mask keeps the set-id and sticky bits beside the permissions, so a comparison with 0600
    // also rules those out.
    return info.st_mode & 07777;
}

TEST(SkillDownload, a_checked_archive_is_cached_privately_and_handed_over)
{
    DownloadRig rig;
    rig.gateway.start_life();
    std::string const bytes = skill_archive_bytes(4096);
    rig.answer = skill_payload(bytes);
    auto selection = rig.download();
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_TRUE(selection->file_name.starts_with("sfr_"));
    EXPECT_TRUE(selection->file_name.ends_with(".zip"));
    // The cached file is named after a reference of its own kind, but not after the one the page
    // and the Gateway are given.
    EXPECT_NE(selection->file_name, selection->source_file_ref + ".zip");
    EXPECT_EQ(selection->byte_size, 4096u);
    auto const file = rig.dir() / selection->file_name;
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    EXPECT_EQ(skill_mode_of(file), 0600u);
    EXPECT_EQ(skill_mode_of(rig.dir()), 0700u);
    auto frame = rig.gateway.next_frame(0ms);
    ASSERT_TRUE(frame);
    // The Gateway is pointed at the cached copy, the same file whose later deletion is scheduled
    // below.
    EXPECT_EQ(frame->at("path"), file.string());
    EXPECT_EQ(frame->at("ref"), selection->source_file_ref);
    EXPECT_EQ(rig.scheduled, std::vector<fs::path> { file });
    EXPECT_EQ(rig.broker.registry().count(selection->source_file_ref), 1u);
}

TEST(SkillDownload, ids_out_of_bounds_are_refused_before_the_request)
{
    DownloadRig rig;
    rig.gateway.start_life();
    rig.answer = skill_payload("x");
    // The limit is 256 characters after trimming: 257 is refused with or without a blank in front,
    // and blanks alone count as empty.
    for (std::string id : { std::string(" \t "), std::string(257, 'a'), " " + std::string(257, 'b') }) {
        auto selection = rig.download(id);
        ASSERT_FALSE(selection);
        EXPECT_EQ(selection.error(), "skill.download.invalid_skill_id");
    }
    EXPECT_EQ(rig.fetches, 0);
    // 260 characters in all, of which 256 remain once the blanks are off, so this passes and makes
    // the single fetch.
    EXPECT_TRUE(rig.download("  " + std::string(256, 'c') + "  "));
    EXPECT_EQ(rig.fetches, 1);
}

TEST(SkillDownload, failures_leave_neither_a_cache_file_nor_a_reference)
{
    struct Failing {
        std::string what;
        std::function<void(DownloadRig&)> set_up;
        std::string code;
    };
    std::vector<Failing> const cases {
        { "service refusal", [](DownloadRig& r) { r.fetch_error = "Nemora Talvo skill package request failed: HTTP 502"; },
            "Nemora Talvo skill package request failed: HTTP 502" },
        { "bad payload", [](DownloadRig& r) { r.answer = ordered_json { { "data", nullptr } }; },
            "skill.download.invalid_payload" },
        { "no gateway", [](DownloadRig&) {}, "skill.source_ref_dispatch_failed" },
        { "every name taken", [](DownloadRig& r) {
             // The scripted references become the candidate file names. A file already stands
             // under each of the four, so creating a new one fails and the existing files must not
             // be overwritten.
             std::vector<std::string> refs;
             fs::create_directories(r.dir());
             for (int i = 0; i < 4; ++i) {
                 refs.push_back("sfr_" + std::string(31, 'a') + char('0' + i));
                 file_io::put_file(r.dir() / (refs.back() + ".zip"), "");
             }
             r.broker.script_refs(refs);
         },
            "skill.download.cache_write_failed" },
    };
    for (auto const& c : cases) {
        DownloadRig rig;
        // The case is recognised by its label, so renaming it in the table would start a life and
        // change what it tests.
        if (c.what != "no gateway")
            rig.gateway.start_life();
        // The good answer is set before set_up runs, so a case may replace it.
        rig.answer = skill_payload(skill_archive_bytes(100));
        c.set_up(rig);
        // The folder is compared with its earlier state instead of being expected empty, because
        // the case with taken names starts with four files that must survive. A missing folder
        // counts as an empty one, so a download may create the folder and still pass.
        auto const before = fs::exists(rig.dir()) ? file_io::sorted_names_in(rig.dir()) : std::vector<std::string> {};
        auto selection = rig.download();
        ASSERT_FALSE(selection) << c.what;
        EXPECT_EQ(selection.error(), c.code) << c.what;
        auto const after = fs::exists(rig.dir()) ? file_io::sorted_names_in(rig.dir()) : std::vector<std::string> {};
        EXPECT_EQ(after, before) << c.what;
        EXPECT_TRUE(rig.broker.registry().empty()) << c.what;
        EXPECT_TRUE(rig.scheduled.empty()) << c.what;
    }
}

// Replaces the write alone, so the cache file is really created on disk before the failure and
// there is something to clean up.
class NoSpaceForSkillBytes : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    base::Result<std::size_t> write(int, std::string_view) override
    {
        // ENOSPC is the source of the "No space left on device" text that the test looks for in
        // the error.
        return std::unexpected(file_io::fs_error("write", "cache file", ENOSPC));
    }
};

TEST(SkillDownload, a_failed_write_deletes_the_file_and_says_why)
{
    DownloadRig rig;
    rig.gateway.start_life();
    NoSpaceForSkillBytes no_space(file_io::default_fs());
    // Must come before the download, which copies this pointer into its seams.
    rig.fs = &no_space;
    rig.answer = skill_payload(skill_archive_bytes(10));
    auto selection = rig.download();
    ASSERT_FALSE(selection);
    // Here the code is followed by a colon and the system's reason, whereas the case with all
    // names taken gives the bare code.
    EXPECT_TRUE(selection.error().starts_with("skill.download.cache_write_failed: ")) << selection.error();
    EXPECT_NE(selection.error().find("No space left on device"), std::string::npos) << selection.error();
    // The listing also shows that the folder itself stays; just the half-made file is gone.
    EXPECT_TRUE(file_io::sorted_names_in(rig.dir()).empty());
    EXPECT_TRUE(rig.gateway.nothing_queued());
}

TEST(SkillDownload, an_unusable_cache_directory_is_refused)
{
    DownloadRig rig;
    rig.gateway.start_life();
    rig.answer = skill_payload("x");
    // A plain file stands where the cache root should be, so no folder can be made below it.
    file_io::put_file(rig.cache.path() / "io.orvex.test", "a file where the folder goes");
    EXPECT_EQ(rig.download().error(), "skill.download.cache_unavailable");
    // A changed copy of the seams, because the rig itself has no way to say that the system offers
    // no cache root; that must end in the same code.
    auto seams = rig.seams();
    seams.cache_root = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(download_shared_skill_package(*rig.gateway.state, { .token = "t", .skill_id = "s" }, seams).error(),
        "skill.download.cache_unavailable");
}

// Sets the access and modification times of the entry itself, not of a link's target. The time is
// split into whole seconds and the remaining nanoseconds, so it must not lie before the epoch,
// where the remainder could be negative.
void set_skill_entry_age(fs::path const& path, std::chrono::system_clock::time_point when)
{
    auto const since = when.time_since_epoch();
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = seconds.count();
    times[0].tv_nsec = times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(SkillDownloadCleanUp, only_regular_files_older_than_660_seconds_go)
{
    file_io::ScopedTempDir dir;
    file_io::ScopedTempDir elsewhere;
    // A fixed time makes the ages exact. For just-over.zip the stamp becomes 1'799'999'339 s and
    // 999'999'999 ns, a single nanosecond past the limit.
    auto const now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    using std::chrono::seconds;
    struct Entry {
        std::string name;
        std::function<void(fs::path const&)> make;
        // Counted back from now; a negative age puts the entry in the future, and such a file has
        // to stay.
        std::chrono::system_clock::duration age;
        bool stays;
    };
    auto const file = [](fs::path const& p) { file_io::put_file(p, "old"); };
    file_io::put_file(elsewhere.path() / "target.zip", "kept");
    // The limit is exclusive: 660 seconds to the nanosecond stays and one nanosecond more goes.
    // The link, the folder and the pipe are far past the age, so their kind alone keeps them.
    std::vector<Entry> const entries {
        { "old.zip", file, seconds(661), false },
        { "just-over.zip", file, seconds(660) + std::chrono::nanoseconds(1), false },
        { "exactly.zip", file, seconds(660), true },
        { "young.zip", file, seconds(10), true },
        { "future.zip", file, -seconds(5'000), true },
        { "link.zip", [&](fs::path const& p) { fs::create_symlink(elsewhere.path() / "target.zip", p); }, seconds(5'000), true },
        { "folder", [](fs::path const& p) { fs::create_directory(p); }, seconds(5'000), true },
        { "fifo", [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, seconds(5'000), true },
    };
    for (auto const& entry : entries) {
        // The entry has to exist before its age is set, since creating it stamps it with the real
        // time.
        entry.make(dir.path() / entry.name);
        set_skill_entry_age(dir.path() / entry.name, now - entry.age);
    }
    // The target of the link is old too, but only the link is judged.
    set_skill_entry_age(elsewhere.path() / "target.zip", now - seconds(5'000));
    cleanup_expired_skill_downloads(file_io::default_fs(), dir.path(), now);
    // symlink_status looks at the link itself; a plain exists would follow it and report on the
    // target instead.
    for (auto const& entry : entries)
        EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / entry.name)), entry.stays) << entry.name;
    EXPECT_TRUE(fs::exists(elsewhere.path() / "target.zip"));
    // A folder that is not there is no failure.
    cleanup_expired_skill_downloads(file_io::default_fs(), dir.path() / "missing", now);
}

// --- the editable MCP configuration ------------------------------------------

struct EditableRig {
    FakeGateway gateway;
    file_io::ScopedTempDir home;

    // Each rig starts with a running life, so the failures in these tests come from later steps
    // and not from a missing Gateway.
    EditableRig() { gateway.start_life(); }

    fs::path data_dir() const { return home.path() / ".orvex-enterprise"; }
    // The company id "c 1" appears percent-encoded, with %20 for the blank. The path matches the
    // identity the tests commit, so changing either one alone means the settings are no longer
    // found.
    fs::path oauth_file() const { return data_dir() / "companies" / "c%201" / "users" / "u1" / "mcp" / "mcp-oauth.json"; }

    void write_oauth(std::string const& text)
    {
        fs::create_directories(oauth_file().parent_path());
        file_io::put_file(oauth_file(), text);
    }

    // Asks, answers the frame with `reply` (none: no answer) and gives the outcome.
    std::expected<json, std::string> ask(std::string name, std::function<void(json const&)> const& reply,
        runtime::Duration deadline = 5s, std::optional<fs::path> data = std::nullopt, bool with_data = true)
    {
        McpEditableSources sources { .data_dir = with_data ? std::optional(data.value_or(data_dir())) : std::nullopt,
            .deadline = deadline };
        // The command blocks until a reply or its deadline, so it runs on another thread while
        // this one plays the Gateway. The captured references stay valid because the result is
        // collected before this function returns.
        auto asked = std::async(std::launch::async,
            [&, name] { return mcp_get_editable_config(*gateway.state, name, sources); });
        // When no frame is sent, as for a blank name, this waits the full two seconds and leaves
        // last_frame as it was.
        if (auto frame = gateway.next_frame(2s)) {
            last_frame = *frame;
            if (reply)
                reply(*frame);
        }
        return asked.get();
    }

    // Starts as null and keeps the frame of an earlier ask, so a test must reset it before using
    // it to prove that a new frame was sent.
    json last_frame;
};

std::string const OAUTH_SETTINGS = R"({
  "fs": {"requestedScope": " read  write\tread \"q\" caf\u00e9 ",
         "clientInformation": {"client_id": " id-1 ", "client_secret": "s3cr3t-value"}},
  "plain": {"requestedScope": "read", "clientInformation": {"client_id": "id-2", "client_secret": "  ",
            "token_endpoint_auth_method": "CLIENT_SECRET_BASIC"}},
  "quoted": {"requestedScope": "\"a\" caf\u00e9", "clientInformation": {"client_id": "id-3"}}
})";

TEST(McpEditableConfig, the_answer_gains_the_client_summary_but_never_the_secret)
{
    // The identity is set outside the rig and outlives it, so each of these tests commits its own
    // before asking.
    mcp_editable_config::commit_identity_for_test("authenticated", "u1", "c 1");
    EditableRig rig;
    rig.write_oauth(OAUTH_SETTINGS);
    // The returned callback holds its own copy of the data but refers to the rig, which lives
    // until the end of the test.
    auto const answer_with = [&](json data) {
        return [&rig, data](json const& frame) { rig.gateway.answer(frame, data); };
    };

    // The name must reach the Gateway without its blanks, and the oauthClient the Gateway sent is
    // replaced by the summary from the settings file.
    auto answer = rig.ask(" fs ", answer_with({ { "path", "/p/mcp.json" }, { "oauthClient", "from gateway" } }));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(rig.last_frame.at("payload").at("name"), "mcp.config.editable_path");
    EXPECT_EQ(rig.last_frame.at("payload").at("params"), json({ { "name", "fs" } }));
    EXPECT_TRUE(has_prefix(rig.last_frame.at("commandId"), "desktop_mcp_editable"));
    // A secret without a stated method yields client_secret_post, and the client id is trimmed.
    // The members come out in alphabetical order because json sorts its keys.
    EXPECT_EQ(answer->dump(), R"({"oauthClient":{"clientId":"id-1","hasClientSecret":true,"scopes":["read","write"],)"
                              R"("tokenEndpointAuthMethod":"client_secret_post"},"path":"/p/mcp.json"})");
    EXPECT_EQ(answer->dump().find("s3cr3t"), std::string::npos);

    // A secret of blanks counts as none, and the method then becomes "none" even though the
    // settings name CLIENT_SECRET_BASIC.
    auto plain = rig.ask("plain", answer_with(json::object()));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->at("oauthClient").dump(),
        R"({"clientId":"id-2","hasClientSecret":false,"scopes":["read"],"tokenEndpointAuthMethod":"none"})");

    // No usable scope, no member, or an answer that is not an object: the
    // Gateway's answer as it came.
    EXPECT_EQ(*rig.ask("quoted", answer_with({ { "a", 1 } })), json({ { "a", 1 } }));
    EXPECT_EQ(*rig.ask("other", answer_with({ { "oauthClient", 2 } })), json({ { "oauthClient", 2 } }));
    EXPECT_EQ(*rig.ask("fs", answer_with(json::array({ 1 }))), json::array({ 1 }));
    EXPECT_EQ(*rig.ask("fs", [&](json const& frame) { rig.gateway.answer_without_data(frame); }), nullptr);

    // A missing settings file is an ordinary state and leaves the answer unchanged, unlike a file
    // that exists but cannot be read.
    fs::remove(rig.oauth_file());
    EXPECT_EQ(*rig.ask("fs", answer_with({ { "a", 1 } })), json({ { "a", 1 } }));
}

TEST(McpEditableConfig, failures_come_after_the_gateway_was_asked)
{
    mcp_editable_config::commit_identity_for_test("authenticated", "u1", "c 1");
    EditableRig rig;
    auto const answered = [&](json const& frame) { rig.gateway.answer(frame, { { "path", "/p" } }); };

    EXPECT_EQ(rig.ask(" \t", nullptr).error(), "MCP server name is required.");
    // No frame was seen, so a blank name is the one failure here that is settled before the
    // Gateway is asked.
    EXPECT_TRUE(rig.last_frame.is_null());

    // A refusal without a message falls back to a fixed text; the next one shows that a message
    // from the Gateway is passed on as it is.
    EXPECT_EQ(rig.ask("fs", [&](json const& frame) { rig.gateway.refuse(frame, json::object()); }).error(),
        "Gateway MCP editable config command failed");
    EXPECT_EQ(rig.ask("fs", [&](json const& frame) { rig.gateway.refuse(frame, { { "message", "no such server" } }); })
                  .error(),
        "no such server");
    EXPECT_EQ(rig.ask("fs", answered, 5s, std::nullopt, false).error(), "Unable to resolve the local Orvex data directory.");

    rig.write_oauth("{ not json");
    EXPECT_EQ(rig.ask("fs", answered).error(), "Current OAuth client settings are not valid JSON.");
    // These bytes are not valid UTF-8, and that is reported as a failure to read, not as bad JSON.
    rig.write_oauth("\xff\xfe{}");
    EXPECT_EQ(rig.ask("fs", answered).error(), "Unable to read the current OAuth client settings.");
    fs::remove(rig.oauth_file());
    // Something does exist at the path but cannot be read as a file, so the leniency towards a
    // missing file must not apply.
    fs::create_directory(rig.oauth_file());
    EXPECT_EQ(rig.ask("fs", answered).error(), "Unable to read the current OAuth client settings.");
    fs::remove(rig.oauth_file());
    // Valid JSON that is not an object has no clients to offer; this is no error, and the
    // Gateway's answer comes back unchanged.
    rig.write_oauth("[1]");
    EXPECT_EQ(*rig.ask("fs", answered), json({ { "path", "/p" } }));

    // The ids are the same as before, so the status alone makes the identity unusable.
    mcp_editable_config::commit_identity_for_test("signed_out", "u1", "c 1");
    // Cleared so that the check below proves a frame went out for this very ask, before the
    // identity was refused.
    rig.last_frame = nullptr;
    EXPECT_EQ(rig.ask("fs", answered).error(), "Current identity is not ready for MCP configuration editing.");
    EXPECT_FALSE(rig.last_frame.is_null());
    // Neither the refusals nor the failures after an answer may leave a waiting entry behind in
    // this shared table.
    EXPECT_EQ(command_state::PENDING_MCP_EDITABLE_RESPONSE.size(), 0u);
}

TEST(McpEditableConfig, a_late_reply_reaches_the_page_in_no_event)
{
    mcp_editable_config::commit_identity_for_test("authenticated", "u1", "c 1");
    EditableRig rig;
    json frame;
    // The callback keeps the frame without answering it, so the deadline of 1ms runs out and the
    // command id is still at hand for the late messages.
    EXPECT_EQ(rig.ask("fs", [&](json const& f) { frame = f; }, 1ms).error(),
        "timed out waiting for MCP editable configuration");
    // An answer, a refusal and an event arrive in turn for a command that is no longer waiting,
    // each with its old command id.
    rig.gateway.answer(frame, { { "late", true } });
    rig.gateway.refuse(frame, { { "message", "late" } });
    rig.gateway.feed({ { "type", "event" }, { "commandId", frame.at("commandId") },
        { "payload", { { "name", "mcp.config.progress" } } } });
    // Nothing of the family, of any type, was forwarded.
    EXPECT_TRUE(rig.gateway.events().empty());
    // The timed-out entry is gone, and the late messages have not brought one back.
    EXPECT_EQ(command_state::PENDING_MCP_EDITABLE_RESPONSE.size(), 0u);
}

} // namespace
} // namespace gateway_commands::testing
