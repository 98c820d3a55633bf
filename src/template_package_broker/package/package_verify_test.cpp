/*
 * Drives verify_and_extract over archives crafted entry by entry and checks the answer it gives
 * and what it leaves on disk. A map of paths to bytes becomes a manifest and a list of ZIP entries
 * in package(); a test may falsify the manifest, the entries or the finished bytes, and VerifyRun
 * then writes the archive into its own temporary directory and verifies it there. ValidationDouble
 * stands in for the dependency validation and records the verifier calls. Wrapped file systems add
 * the failures and the cancellation, and a destination is expected to exist exactly when the
 * answer is a success.
 */
#include "template_package_broker/package/package_verify.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"
#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/store/capacity.h"
#include "template_package_broker/store/execution_cancel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

namespace package_verify_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using crafted_zip::Entry;
using Files = std::map<std::string, std::string>;

// Its length also enters the expected byte totals, through before_big, so they follow when this
// text changes.
std::string const MARKDOWN = "---\ntitle: T\nprompt: p\n---\n";

// The two files a package can't do without: the refusal table drops one and then the other and
// expects manifest_invalid both times. Tests add to this map or replace its values.
Files base_files() { return { { "TEMPLATE.md", MARKDOWN }, { "template-dependencies.json", std::string(DEFAULT_DEPENDENCY_MANIFEST) } }; }

// The files as they stand, manifest first, listed by a manifest `edit` may
// change before it is written (its digest recomputed unless `keep_digest`).
std::vector<Entry> package(Files const& files, std::function<void(TemplatePackageManifestV2&)> const& edit = {}, bool keep_digest = false)
{
    // Built from the unedited files, so sizes and digests are right until `edit` changes them. The
    // entries below still carry the original bytes, which is how a listing and its archive are
    // made to disagree.
    auto manifest = crafted_zip::manifest_of(files);
    if (edit) {
        edit(manifest);
        // Without a fresh digest an edited listing could be refused as a digest mismatch, and the
        // rule under test would not be reached. `keep_digest` is for the case that wants exactly
        // that mismatch.
        if (!keep_digest)
            manifest.package_digest = *canonical_package_digest(manifest.files, manifest.dependency_layout_version);
    }
    // Tests rely on this order: entries[0] is the manifest, and the files follow in the byte order
    // of the map. For base_files() entries[1] is TEMPLATE.md and entries[2]
    // template-dependencies.json, because 'T' sorts before 't'.
    std::vector<Entry> entries { { .name = "manifest.json", .data = *write_manifest(manifest) } };
    for (auto const& [path, bytes] : files)
        entries.push_back({ .name = path, .data = bytes });
    return entries;
}

// The ids run from dep_skill_s0 and the display names from "Skill 0", so a count of 1 yields the
// skill whose directory and name the path-count cases use. A count of 51 is one above
// MAX_SKILL_DEPENDENCIES.
std::string skills_manifest(std::size_t count)
{
    nlohmann::json dependencies = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i)
        dependencies.push_back({ { "id", "dep_skill_s" + std::to_string(i) }, { "kind", "skill" }, { "display_name", "Skill " + std::to_string(i) } });
    return nlohmann::json { { "schema_version", 1 }, { "dependencies", dependencies } }.dump();
}

// Lists each dependency's files under dependencies/<id>/ and calls the two
// verifiers, as the dependency validation does.
struct ValidationDouble {
    // One line per verifier call, in call order, so a test can compare the whole sequence at once.
    std::vector<std::string> calls;

    // Two of the returned functions hold `this`, so the double has to stay in place and outlive
    // them. VerifyRun keeps it as a member for the length of a run.
    PackageVerifiers verifiers()
    {
        return { [this](stdfs::path const& file, std::string_view digest) -> Result<void> {
                    calls.push_back("connector " + file.filename().string() + " " + std::string(digest));
                    return {};
                },
            [this](stdfs::path const& dir, TemplateDependencyFileV1 const& entry, std::optional<std::string_view> existing) -> Result<void> {
                calls.push_back("skill " + dir.filename().string() + " " + entry.display_name + (existing ? " known" : ""));
                return {};
            },
            [](DependencyProofs const& proofs) -> Result<void> {
                // Parses the bytes handed over in the proofs, not a file, so the calls recorded
                // show that verify_and_extract passed on the right manifest.
                auto const manifest = read_dependency_manifest(proofs.manifest_bytes);
                if (!manifest)
                    return fail(MANIFEST_INVALID);
                for (auto const& dependency : manifest->dependencies) {
                    auto const dir = proofs.root / "dependencies" / dependency.id;
                    if (dependency.kind == "connector") {
                        // The connector's file name is fixed, only its directory comes from the
                        // id. A missing digest is recorded as empty instead of failing here. TRY
                        // hands a verifier's error straight back.
                        TRY(proofs.connector_verifier(dir / "package.orvex-connector", dependency.package_digest.value_or("")));
                    } else {
                        // Stays empty for a skill the caller holds no digest for, and also when no
                        // map was passed at all. When set, it is a view into the caller's map,
                        // which must outlive the call.
                        std::optional<std::string_view> existing;
                        if (proofs.existing_skill_digests && proofs.existing_skill_digests->contains(dependency.id))
                            existing = proofs.existing_skill_digests->at(dependency.id);
                        TRY(proofs.skill_verifier(dir, dependency, existing));
                    }
                }
                return {};
            } };
    }
};

// One temporary directory per run, so runs can't see each other's trees. `tmp` has to stay the
// first member: the two paths below are initialised from it, and members are initialised in
// declaration order.
struct VerifyRun {
    file_io::ScopedTempDir tmp;
    stdfs::path archive = tmp.path() / "package.zip";
    // Two levels down, and nothing here creates "out", so the extraction has to make the parent as
    // well. The mutation test treats "out" as the area where files may appear.
    stdfs::path destination = tmp.path() / "out" / "verification";
    ValidationDouble validation;

    Result<VerifiedPackage> verify(std::vector<Entry> const& entries, ArchiveLimits const& limits = {}, file_io::Fs* fs = nullptr,
        ExtractedTree tree = ExtractedTree::Kept)
    {
        // Written without `fs`, so a FaultFs or CancelOnWrite given to the run sees the operations
        // of verify_and_extract alone, and its step numbers don't shift with the setup.
        file_io::put_file(archive, crafted_zip::archive(entries));
        return verify_and_extract(fs ? *fs : file_io::default_fs(), archive, destination, limits, validation.verifiers(), tree);
    }
};

// `lower` marks an actual figure that is just what had been reached when the check stopped,
// `declared` one taken from the sizes the entries state, not from bytes inflated. The function
// shares its name with the namespace capacity; `capacity::` still finds the namespace, since
// lookup before `::` ignores functions.
std::string capacity(std::string_view code, std::string_view path, std::uint64_t actual, std::uint64_t limit, bool lower, bool declared)
{
    return limits::capacity_error(code, path, actual, limit, lower, declared);
}

TEST(PackageVerify, a_package_is_extracted_and_answered_by_its_digests)
{
    Files files = base_files();
    files["attachments/a.png"] = std::string(200'000, 'p');
    files["dependencies/dep_connector_c/package.orvex-connector"] = "zip";
    // One dependency of either kind, so both verifiers must be called; the order in this list is
    // the order expected in `calls`.
    files["template-dependencies.json"] = R"({"schema_version":1,"dependencies":[{"id":"dep_connector_c","kind":"connector",)"
                                          R"("display_name":"C","package_digest":"sha256:c"},{"id":"dep_skill_k","kind":"skill","display_name":"K"}]})";
    files["dependencies/dep_skill_k/SKILL.md"] = "skill";
    auto entries = package(files);
    // A directory entry sits between the manifest and the files. It must be accepted although the
    // manifest doesn't list it, and must not raise file_count.
    entries.insert(entries.begin() + 1, { .name = "attachments/", .method = 0 });
    VerifyRun run;
    SkillDigests const existing { { "dep_skill_k", "sha256:k" } };
    auto const verified = run.verify(entries, { .existing_skill_digests = &existing });
    ASSERT_TRUE(verified.has_value()) << verified.error();
    auto const manifest = crafted_zip::manifest_of(files);
    // The manifest's own bytes belong to extracted_bytes, but the manifest is not part of
    // file_count: the five files here give a count of 5, while the byte sum covers six.
    std::uint64_t bytes = entries[0].data.size();
    for (auto const& [path, content] : files)
        bytes += content.size();
    EXPECT_EQ(*verified, (VerifiedPackage { manifest.package_digest, sha256_digest(files["template-dependencies.json"]), files.size(), bytes }));
    for (auto const& [path, content] : files)
        EXPECT_EQ(*file_io::default_fs().read_file(run.destination / path), content) << path;
    EXPECT_EQ(*file_io::default_fs().read_file(run.destination / "manifest.json"), entries[0].data);
    // "known" proves that the digest in `existing` was found under the skill's id and reached the
    // skill verifier. The connector gets the digest from its dependency entry.
    EXPECT_EQ(run.validation.calls,
        (std::vector<std::string> { "connector package.orvex-connector sha256:c", "skill dep_skill_k K known" }));
}

TEST(PackageVerify, every_refusal_has_its_code_and_leaves_no_destination)
{
    // Takes the map by value, so the caller's files stay as they were. A path already present is
    // replaced, which is how the dependency manifest is swapped for another.
    auto const with = [](Files files, std::vector<std::pair<std::string, std::string>> const& more) {
        for (auto const& [path, bytes] : more)
            files[path] = bytes;
        return files;
    };
    // Changes the ZIP entries after the manifest has been written, so the archive departs from a
    // correct listing. relist below does the reverse: the entries stay and the listing changes.
    auto const entries_with = [](std::vector<Entry> entries, std::function<void(std::vector<Entry>&)> const& change) {
        change(entries);
        return entries;
    };
    // `change` is copied into the returned function, which therefore doesn't depend on the
    // parameter still existing when package() calls it.
    auto const relist = [](std::function<void(std::vector<TemplatePackageFile>&)> const& change) {
        return [change](TemplatePackageManifestV2& manifest) { change(manifest.files); };
    };
    Files const skills51 = with(base_files(), { { "template-dependencies.json", skills_manifest(51) } });
    // Fifty files of ten paths make 500, exactly SKILL_ENTRY_LIMIT; the extra file "x" below adds
    // one path and makes 501. The deepest path has 12 components, under the default max_path_depth
    // of 16, so depth can't be what refuses it.
    Files skill_paths = with(base_files(), { { "template-dependencies.json", skills_manifest(1) } });
    // Ten paths a file: its eight own directories and their top one count.
    for (int i = 0; i < 50; ++i)
        skill_paths["dependencies/dep_skill_s0/d" + std::to_string(i) + "/1/2/3/4/5/6/7/8/f"] = "";
    Files skill_paths_501 = with(skill_paths, { { "dependencies/dep_skill_s0/x", "" } });
    // Goes with a size of 1 in the added listings, so size and digest are well formed and the path
    // is what is left to refuse.
    std::string const digest_x = sha256_digest("x");
    // Larger than the 262,144 bytes at which the streaming cases below expect the count to stop,
    // so a limit is seen to be crossed before the file has been inflated completely.
    std::string const big(300'000, 'b');
    // Falsifies the size stated in the archive, while the data and the manifest keep the real one.
    // This separates checks made on declared sizes from those made on inflated bytes.
    auto const declare = [](Files const& files, std::string const& name, std::uint64_t size) {
        auto entries = package(files);
        for (auto& entry : entries)
            if (entry.name == name)
                entry.declared_size = size;
        return entries;
    };
    // The manifest and TEMPLATE.md come before "big".
    std::uint64_t const before_big = package(with(base_files(), { { "big", big } }))[0].data.size() + MARKDOWN.size();
    // `answer` is the complete error text, figures included. `limits` comes last with a default,
    // so a row names it only when it departs from the normal limits.
    struct Case {
        char const* what;
        std::vector<Entry> entries;
        std::string answer;
        ArchiveLimits limits {};
    };
    // The order of the streaming checks shows in three rows. With 10 bytes declared and default
    // limits, the first 262,144 inflated bytes break the declaration: invalid_zip. With 199,000
    // declared and a file limit of 200,000 they break both, and the limit is reported. The row on
    // the total works alike: 199,000 passes the declared check and leaves 1,000 bytes for the
    // dependency manifest behind "big", then before_big + 262,144 exceeds before_big + 200,000. In
    // the file-count row, manifest.json counts too: it and three files make four.
    Case const cases[] = {
        { "b listed before a", package(with(base_files(), { { "a", "1" }, { "b", "2" } }), relist([](auto& files) { std::swap(files[0], files[1]); })),
            "template.package.manifest_invalid" },
        { "a listed twice", package(base_files(), relist([](auto& files) { files.push_back(files.back()); })), "template.package.manifest_invalid" },
        { "A.md and a.md", package(with(base_files(), { { "A.md", "1" }, { "a.md", "2" } })), "template.package.duplicate_path" },
        { "a listed path with a trailing slash",
            package(base_files(), relist([&](auto& files) { files.push_back({ "z/", 1, digest_x }); })), "template.package.manifest_invalid" },
        { "a listed path not in NFC",
            package(base_files(), relist([&](auto& files) { files.push_back({ "e\xCC\x81.md", 1, digest_x }); })), "template.package.manifest_invalid" },
        { "a listed . component", package(base_files(), relist([&](auto& files) { files.insert(files.begin(), { "./a", 1, digest_x }); })),
            "template.package.path_invalid" },
        { "template-local-metadata.json listed", package(with(base_files(), { { "template-local-metadata.json", "{}" } })),
            "template.package.manifest_invalid" },
        { "an authoring transaction listed", package(with(base_files(), { { ".template-authoring-transaction.json", "{}" } })),
            "template.package.authoring_recovery_required" },
        { "manifest.json listed", package(base_files(), relist([&](auto& files) { files.insert(files.begin() + 1, { "manifest.json", 1, digest_x }); })),
            "template.package.manifest_invalid" },
        { "a bare listed digest", package(base_files(), relist([](auto& files) { files[0].sha256.erase(0, 7); })), "template.package.manifest_invalid" },
        { "another package digest", package(base_files(), [](auto& manifest) { manifest.package_digest = "sha256:" + std::string(64, '0'); }, true),
            "template.package.digest_mismatch" },
        { "layout version 2", package(base_files(), [](auto& manifest) { manifest.dependency_layout_version = 2; }), "template.package.manifest_invalid" },
        { "another dependency manifest name", package(base_files(), [](auto& manifest) { manifest.template_dependencies_manifest = "deps.json"; }),
            "template.package.manifest_invalid" },
        { "a file unlike its listing", entries_with(package(base_files()), [](auto& entries) { entries[1].data += " "; }),
            "template.package.digest_mismatch" },
        { "an unlisted file", entries_with(package(base_files()), [](auto& entries) { entries.push_back({ .name = "extra", .data = "x" }); }),
            "template.package.manifest_invalid" },
        { "a listed file missing", entries_with(package(base_files()), [](auto& entries) { entries.pop_back(); }),
            "template.package.manifest_invalid" },
        { "no TEMPLATE.md", package({ { "WORKFLOW.md", MARKDOWN }, { "template-dependencies.json", std::string(DEFAULT_DEPENDENCY_MANIFEST) } }),
            "template.package.manifest_invalid" },
        { "no dependency manifest", package({ { "TEMPLATE.md", MARKDOWN } }), "template.package.manifest_invalid" },
        { "a directory and a file of one path",
            entries_with(package(with(base_files(), { { "x", "1" } })), [](auto& entries) { entries.push_back({ .name = "x/", .method = 0 }); }),
            "template.package.duplicate_path" },
        { "an entry name with a . component",
            entries_with(package(base_files()), [](auto& entries) { entries.push_back({ .name = "a/./b", .data = "" }); }), "template.package.path_invalid" },
        { "an entry name ../x", entries_with(package(base_files()), [](auto& entries) { entries.push_back({ .name = "../x", .data = "" }); }),
            "template.package.path_invalid" },
        { "an entry name /abs", entries_with(package(base_files()), [](auto& entries) { entries.push_back({ .name = "/abs", .data = "" }); }),
            "template.package.path_invalid" },
        { "an entry name C:\\x", entries_with(package(base_files()), [](auto& entries) { entries.push_back({ .name = "C:\\x", .data = "" }); }),
            "template.package.path_invalid" },
        { "an entry name x:y", entries_with(package(base_files()), [](auto& entries) { entries.push_back({ .name = "x:y", .data = "" }); }),
            "template.package.path_invalid" },
        { "an entry name NUL.txt", entries_with(package(base_files()), [](auto& entries) { entries.push_back({ .name = "NUL.txt", .data = "" }); }),
            "template.package.path_invalid" },
        { "a non-UTF-8 entry name", entries_with(package(base_files()), [](auto& entries) { entries.push_back({ .name = "\xff.md", .data = "" }); }),
            "template.package.path_invalid" },
        { "NFD twins", entries_with(package(with(base_files(), { { "\xC3\xA9.md", "1" } })),
                           [](auto& entries) { entries.push_back({ .name = "e\xCC\x81.md", .data = "1" }); }),
            "template.package.duplicate_path" },
        { "a link entry", entries_with(package(base_files()), [](auto& entries) { entries[1].unix_mode = 0120777; }), "template.package.symlink_forbidden" },
        { "a special entry", entries_with(package(base_files()), [](auto& entries) { entries[1].unix_mode = 0160644; }), "template.package.non_regular_file" },
        { "an encrypted entry", entries_with(package(base_files()), [](auto& entries) { entries[1].encrypted = true; }), "template.package.invalid_zip" },
        { "another method", entries_with(package(base_files()), [](auto& entries) { entries[1].method = 12; }), "template.package.invalid_zip" },
        { "a damaged checksum", entries_with(package(base_files()), [](auto& entries) { entries[1].crc = 7; }), "template.package.invalid_zip" },
        { "10 bytes declared inflating further", declare(with(base_files(), { { "big", big } }), "big", 10), "template.package.invalid_zip" },
        { "157,286,401 bytes declared", declare(with(base_files(), { { "big", big } }), "big", 157'286'401),
            capacity("template.package.file_too_large", "big", 157'286'401, 157'286'400, false, true) },
        { "a declared size past the total", package(with(base_files(), { { "big", big } })),
            capacity("template.package.total_size_exceeded", "big", before_big + big.size(), 100'000, true, true),
            { .max_extracted_bytes = 100'000 } },
        { "a streamed file past its limit", declare(with(base_files(), { { "big", big } }), "big", 199'000),
            capacity("template.package.file_too_large", "big", 262'144, 200'000, true, false), { .max_file_bytes = 200'000 } },
        { "streamed bytes past the total", declare(with(base_files(), { { "big", big } }), "big", 199'000),
            capacity("template.package.total_size_exceeded", "big", before_big + 262'144, before_big + 200'000, true, false),
            { .max_extracted_bytes = before_big + 200'000 } },
        { "the fourth file of three", package(with(base_files(), { { "c", "" } })), "template.package.file_count_exceeded", { .max_files = 3 } },
        { "an archive above its limit", package(base_files()), "template.package.compressed_size_exceeded", { .max_compressed_bytes = 100 } },
        { "51 skills", package(skills51), "template.package.skill_count_exceeded:51:50" },
        { "501 skill paths", package(skill_paths_501),
            capacity::with_skill_name("agent-core.template_dependencies.skill_resources_invalid:entryCount:501:500", "Skill 0") },
    };
    // A fresh run for every row, so a tree left behind by one can't hide or cause a result in the
    // next. The destination must be absent whether the refusal came before the extraction or in
    // the middle of it.
    for (auto const& c : cases) {
        VerifyRun run;
        auto const verified = run.verify(c.entries, c.limits);
        EXPECT_EQ(verified, fail(c.answer)) << c.what;
        EXPECT_FALSE(stdfs::exists(run.destination)) << c.what;
    }
}

TEST(PackageVerify, limits_hold_at_their_values_and_fail_one_past)
{
    Files skill_paths = base_files();
    skill_paths["template-dependencies.json"] = skills_manifest(1);
    // Ten paths a file: its eight own directories and their top one count.
    for (int i = 0; i < 50; ++i)
        skill_paths["dependencies/dep_skill_s0/d" + std::to_string(i) + "/1/2/3/4/5/6/7/8/f"] = "";
    // One path above the limit for an unknown skill. It passes here because `existing` holds a
    // digest for dep_skill_s0, which puts the skill under the higher limit; the refusal table has
    // the same tree without that digest.
    Files skill_paths_501 = skill_paths;
    skill_paths_501["dependencies/dep_skill_s0/x"] = "";
    SkillDigests const existing { { "dep_skill_s0", "sha256:s" } };
    Files sized = base_files();
    sized["a"] = std::string(1'000, 'a');
    // Sums the bytes of the files and, further down, of the manifest, which counts toward the
    // extracted total. Leaving it out would make the "exactly" row fail.
    std::uint64_t total = 0;
    for (auto const& [path, bytes] : sized)
        total += bytes.size();
    auto const entries = package(sized);
    total += entries[0].data.size();
    // Needed for its length alone. verify() builds the archive again from the same entries, so the
    // row at the exact size requires both builds to have equal length.
    std::string const archive_bytes = crafted_zip::archive(entries);
    // `sized` has three files, so the exact file limit is 3 + 1 with manifest.json. The limits are
    // inclusive: the total passes at its value and fails at one byte less, and so does the archive
    // size.
    struct Case {
        char const* what;
        std::vector<Entry> entries;
        ArchiveLimits limits;
        bool passes;
    } const cases[] = {
        { "500 skill paths", package(skill_paths), {}, true },
        { "501 paths of a known skill", package(skill_paths_501), { .existing_skill_digests = &existing }, true },
        { "the extracted total exactly", entries, { .max_extracted_bytes = total }, true },
        { "one byte less allowed", entries, { .max_extracted_bytes = total - 1 }, false },
        { "the archive size exactly", entries, { .max_compressed_bytes = archive_bytes.size() }, true },
        { "one byte less allowed for the archive", entries, { .max_compressed_bytes = archive_bytes.size() - 1 }, false },
        { "the file count exactly", entries, { .max_files = sized.size() + 1 }, true },
        { "a file exactly at its limit", entries, { .max_file_bytes = 1'000 }, true },
    };
    for (auto const& c : cases) {
        VerifyRun run;
        auto const verified = run.verify(c.entries, c.limits);
        EXPECT_EQ(verified.has_value(), c.passes) << c.what << ": " << (verified ? "" : verified.error());
        // The tree has to be there after a success just as it has to be gone after a refusal.
        EXPECT_EQ(stdfs::exists(run.destination), c.passes) << c.what;
    }
    // Pins both constants by value. The higher one is not reached by a tree in these tests, so
    // this line is what notices a change to it.
    EXPECT_EQ(SKILL_ENTRY_LIMIT, 500u);
    EXPECT_EQ(EXISTING_SKILL_ENTRY_LIMIT, 34'799u);
}

// A link to an archive is accepted, while a directory and a missing path give the same
// invalid_zip. The later calls use destinations of their own, because the first succeeds and
// leaves its tree in run.destination.
TEST(PackageVerify, the_archive_path_is_followed_to_a_regular_file)
{
    VerifyRun run;
    file_io::put_file(run.archive, crafted_zip::archive(package(base_files())));
    stdfs::create_symlink(run.archive, run.tmp.path() / "link.zip");
    stdfs::create_directory(run.tmp.path() / "dir.zip");
    auto const verifiers = run.validation.verifiers();
    EXPECT_TRUE(verify_and_extract(file_io::default_fs(), run.tmp.path() / "link.zip", run.destination, {}, verifiers).has_value());
    EXPECT_EQ(verify_and_extract(file_io::default_fs(), run.tmp.path() / "dir.zip", run.tmp.path() / "d2", {}, verifiers),
        fail("template.package.invalid_zip"));
    EXPECT_EQ(verify_and_extract(file_io::default_fs(), run.tmp.path() / "missing.zip", run.tmp.path() / "d3", {}, verifiers),
        fail("template.package.invalid_zip"));
    EXPECT_FALSE(stdfs::exists(run.tmp.path() / "d2"));
}

// Cancels the scope on the first write, then counts the bytes written after it.
class CancelOnWrite final : public file_io::FsWrapper {
public:
    CancelOnWrite(file_io::Fs& target, execution_cancel::Cancellation cancellation)
        : FsWrapper(target)
        , m_cancellation(std::move(cancellation))
    {
    }
    // The first call cancels and still writes its bytes, as the flag is not yet set when it is
    // tested. Bytes of later calls are added to m_after, so a value of 0 means nothing was written
    // once the scope was cancelled.
    base::Result<std::size_t> write(int fd, std::string_view bytes) override
    {
        if (m_cancelled)
            m_after += bytes.size();
        m_cancellation.cancel();
        m_cancelled = true;
        return FsWrapper::write(fd, bytes);
    }
    std::size_t after() const { return m_after; }

private:
    // A copy of the test's object. The test depends on copies sharing one state: cancelling this
    // one must be seen through the one installed in the scope.
    execution_cancel::Cancellation m_cancellation;
    bool m_cancelled = false;
    std::size_t m_after = 0;
};

TEST(PackageVerify, a_cancelled_scope_stops_within_one_chunk_and_removes_the_destination)
{
    Files files = base_files();
    // Several times the 262,144 bytes seen in the streaming cases, so writing it takes more than
    // one chunk and there is something left to stop.
    files["big"] = std::string(1'000'000, 'z');
    execution_cancel::Cancellation cancellation;
    CancelOnWrite fs(file_io::default_fs(), cancellation);
    // verify_and_extract takes no cancellation argument and finds it through the scope of the
    // calling thread, so this object must be alive during the call.
    execution_cancel::Restore scope(cancellation);
    VerifyRun run;
    EXPECT_EQ(run.verify(package(files), {}, &fs), fail("template.package.cancelled"));
    EXPECT_EQ(fs.after(), 0u);
    EXPECT_FALSE(stdfs::exists(run.destination));

    // Second half: the scope is cancelled before the call, which must be refused without leaving a
    // destination.
    execution_cancel::Cancellation already;
    already.cancel();
    execution_cancel::Restore inner(already);
    VerifyRun before;
    EXPECT_EQ(before.verify(package(files)), fail("template.package.cancelled"));
    EXPECT_FALSE(stdfs::exists(before.destination));
}

TEST(PackageVerify, a_kept_tree_is_flushed_file_by_file_and_a_discarded_one_not_at_all)
{
    Files files = base_files();
    files["attachments/a/b.png"] = "png";
    auto const entries = package(files);
    // Kept expects one fsync per extracted file, the manifest included: 3 files + 1 = 4.
    // Directories add none, although "attachments/a" has to be created.
    struct Row {
        ExtractedTree tree;
        std::ptrdiff_t syncs;
    } const rows[] = { { ExtractedTree::Kept, static_cast<std::ptrdiff_t>(entries.size()) }, { ExtractedTree::Discarded, 0 } };
    for (auto const& row : rows) {
        VerifyRun run;
        file_io::FaultFs fs(file_io::default_fs());
        ASSERT_TRUE(run.verify(entries, {}, &fs, row.tree).has_value());
        auto const names = fs.step_names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "fsync"), row.syncs) << static_cast<int>(row.tree);
        // Skipping the flushes must not change what is extracted, so the content is compared for
        // both kinds of tree.
        EXPECT_EQ(file_io::default_fs().read_file(run.destination / "attachments/a/b.png"), "png");
    }
}

// A run without faults first records the names of the steps, then the package is verified again
// once per relevant step with that step failing. This needs the same entries to produce the same
// steps in the same order.
TEST(PackageVerify, a_failing_write_fsync_or_mkdir_ends_in_stage_failed_without_a_destination)
{
    Files files = base_files();
    files["attachments/a/b.png"] = "png";
    auto const entries = package(files);
    std::size_t steps = 0;
    std::vector<std::string> names;
    {
        VerifyRun run;
        file_io::FaultFs fs(file_io::default_fs());
        ASSERT_TRUE(run.verify(entries, {}, &fs).has_value());
        steps = fs.steps();
        names = fs.step_names();
    }
    std::size_t tried = 0;
    for (std::size_t step = 1; step <= steps; ++step) {
        // Steps are numbered from 1, the names from 0. Steps of other names are passed over, since
        // the test fixes an answer for these three kinds alone.
        auto const& name = names[step - 1];
        if (name != "write" && name != "fsync" && name != "mkdir")
            continue;
        ++tried;
        VerifyRun run;
        file_io::FaultFs fs(file_io::default_fs());
        // Odd steps fail with EIO and even ones with ENOSPC; both must end in the same
        // stage_failed, whatever the errno.
        fs.fail_step(step, step % 2 ? EIO : ENOSPC);
        EXPECT_EQ(run.verify(entries, {}, &fs), fail("template.package.stage_failed")) << step << " " << name;
        EXPECT_FALSE(stdfs::exists(run.destination)) << step << " " << name;
    }
    // Keeps the loop from passing without having tested much. Four files with at least one write
    // and one fsync apiece make 8, so a mkdir must have been tried as well.
    EXPECT_GT(tried, 8u);
}

} // namespace package_verify_test

namespace package_verify_test {

// A code ending in ':' carries figures or a path after it and is matched as a prefix; the others
// must match in full. stage_failed and cancelled are not in the list, so a damaged archive that
// ended in one of them would fail the test.
bool is_listed_code(std::string const& error)
{
    static std::string_view const CODES[] = { "template.package.invalid_zip", "template.package.manifest_invalid",
        "template.package.legacy_v1", "template.package.unsupported_version", "template.package.digest_mismatch",
        "template.package.duplicate_path", "template.package.path_invalid", "template.package.path_depth_exceeded:",
        "template.package.symlink_forbidden", "template.package.non_regular_file", "template.package.file_count_exceeded",
        "template.package.file_too_large:", "template.package.total_size_exceeded:", "template.package.manifest_size_exceeded:",
        "template.package.metadata_entry_count_exceeded:", "template.package.compressed_size_exceeded",
        "template.package.authoring_recovery_required" };
    for (auto const code : CODES)
        if (error == code || (code.ends_with(':') && error.starts_with(code)))
            return true;
    return false;
}

// Everything below `root` other than `inside`, by path.
std::set<std::string> outside(stdfs::path const& root, stdfs::path const& inside)
{
    std::set<std::string> found;
    // Paths are made relative to `root` with forward slashes, so the result can be compared with
    // plain literals. The directory `inside` itself is left out along with its contents.
    for (auto const& entry : stdfs::recursive_directory_iterator(root))
        if (!entry.path().string().starts_with(inside.string()))
            found.insert(entry.path().lexically_relative(root).generic_string());
    return found;
}

TEST(PackageVerify, mutated_packages_end_in_a_listed_code_inside_the_destination)
{
    Files files = base_files();
    files["attachments/a.txt"] = "attachment text";
    auto entries = package(files);
    std::string const valid = crafted_zip::archive(entries);
    std::vector<std::string> mutants;
    // Flips one bit in every seventh byte. The bit moves with the offset: offset 0 flips bit 0, 7
    // flips bit 7, 14 flips bit 6, so 56 bytes go through all eight positions.
    for (std::size_t at = 0; at < valid.size(); at += 7) {
        std::string flipped = valid;
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << (at % 8)));
        mutants.push_back(std::move(flipped));
    }
    // Cut-off archives, starting with the empty one. The loop stops below valid.size(), so the
    // intact archive is not among them.
    for (std::size_t size = 0; size < valid.size(); size += 29)
        mutants.push_back(valid.substr(0, size));
    // Works on a copy of the entries, so the variants don't add up. The manifest inside keeps
    // describing the unchanged files.
    auto const variant = [&](std::function<void(std::vector<Entry>&)> const& change) {
        auto changed = entries;
        change(changed);
        mutants.push_back(crafted_zip::archive(changed));
    };
    variant([](auto& e) { e[1].name = "../TEMPLATE.md"; });
    // Here the name in the local header differs from the entry's own name. Followed from
    // out/verification, "../../escape.txt" would land beside package.zip, where the check on
    // outside() sees it.
    variant([](auto& e) { e[2].local_name = "../../escape.txt"; });
    variant([](auto& e) { e.push_back({ .name = "attachments/b.txt", .data = "", .shares_local_of = 2 }); });
    variant([](auto& e) { e[1].declared_size = 1; });
    variant([](auto& e) { e[1].declared_size = 1'000'000; });
    for (auto const& bytes : mutants) {
        VerifyRun run;
        file_io::put_file(run.archive, bytes);
        auto const verified
            = verify_and_extract(file_io::default_fs(), run.archive, run.destination, {}, run.validation.verifiers());
        // A mutant may also succeed, as a flipped bit can hit a field that no check depends on.
        // What is required is a listed code whenever it fails.
        if (!verified)
            EXPECT_TRUE(is_listed_code(verified.error())) << verified.error();
        // Checked after successes as well as failures: beyond "out", the temporary directory may
        // hold nothing but the archive itself.
        EXPECT_EQ(outside(run.tmp.path(), run.tmp.path() / "out"), (std::set<std::string> { "package.zip" }));
        EXPECT_EQ(stdfs::exists(run.destination), verified.has_value());
    }
}

} // namespace package_verify_test
