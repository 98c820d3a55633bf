/*
 * Exercises the import journal against a real temporary directory, from id forms and record bytes
 * through validation, replacement, locks and ordinals. Tests usually build a record with
 * prepared(), store it through the fixture and compare the file's bytes or the returned code.
 * Bytes and codes are spelled out in full, so a change of format or of check order shows up here.
 * Failures of single steps and power cuts are produced by wrapping the real file system in FaultFs
 * and repeating one operation with the fault moved a step further each time.
 */
#include "template_package_broker/import/import_journal.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"
#include "template_package_broker/store/digest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace import_journal_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::import_transaction;
using file_io::put_file;

// Thirty-two lower-case hex digits, the form an operation id needs after its prefix.
std::string const HEX = "0123456789abcdef0123456789abcdef";
std::string const ID = "import_" + HEX;
// A JSON array kept as plain text. Inside a record it is a string value, so its quotes come out
// escaped in the expected bytes.
std::string const KEY = R"(["user","company"])";
// The two digests differ in form on purpose: the archive digest is 64 bare hex digits, the
// baseline digest carries "sha256:". Validation refuses either one in the other's form.
std::string const ARCHIVE(64, 'a');
std::string const BASELINE = "sha256:" + std::string(64, 'b');

// The smallest record that validates for its own id: title, time, ordinal and both digests stay
// unset. One hex value feeds all three ids, because a template id with other digits than the
// operation id is refused.
ImportOperation prepared(std::string const& hex = HEX)
{
    ImportOperation record;
    record.schema_version = 1;
    record.operation_id = "import_" + hex;
    record.template_id = "template-" + hex;
    record.template_instance_id = "tinst_" + hex;
    record.identity_key = KEY;
    record.state = "prepared";
    record.created_at = 5;
    return record;
}

std::string slurp(stdfs::path const& path)
{
    // Any read error becomes "<missing>", so a comparison fails with readable text instead of
    // dereferencing an empty result.
    auto text = file_io::default_fs().read_file(path);
    return text ? *text : "<missing>";
}

// The error text, or empty on success.
template <typename T>
std::string code_of(Result<T> const& outcome)
{
    // Lets a table write success as "" beside the error codes in one column.
    return outcome ? std::string() : outcome.error();
}

mode_t bits_of(stdfs::path const& path)
{
    struct stat st;
    // lstat does not follow a link, so the bits belong to the entry itself. The mask drops the
    // file type and keeps the set-id and sticky bits, so comparing with 0600 also proves those are
    // clear.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// True when a fresh descriptor of the file could take its lock at once.
bool lock_free(stdfs::path const& path)
{
    // The lock belongs to the open file description, so a second open conflicts with a lock held
    // by this same process. Reusing the holder's descriptor would succeed and prove nothing.
    int const fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    // LOCK_NB answers at once where a plain request would hang the test. If the probe does get the
    // lock, the close that follows gives it up again.
    bool const free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Gives each test its own templates root, deliberately without ".imports", so a test can see
// whether the journal code made it. m_tmp has to stay declared before m_root, whose initialiser
// reads its path.
class Journal : public ::testing::Test {
protected:
    file_io::ScopedTempDir m_tmp;
    stdfs::path m_root = m_tmp.path() / "templates";
    file_io::Fs& m_fs = file_io::default_fs();

    void SetUp() override { stdfs::create_directory(m_root); }

    stdfs::path dir_of(std::string const& id = ID) const { return m_root / ".imports" / id; }

    // An operation directory with the record written as given.
    void place(std::string const& id, std::string const& text)
    {
        // Bypasses persist_operation, which validates first, so that malformed and oversized
        // bodies can reach the loader.
        stdfs::create_directories(dir_of(id));
        put_file(dir_of(id) / "operation.json", text);
    }

    void begin(ImportOperation const& record)
    {
        stdfs::create_directories(dir_of(record.operation_id));
        // A fatal assertion returns from this helper only; the calling test carries on after it.
        ASSERT_TRUE(persist_operation(m_fs, m_root, record));
    }

    std::vector<std::string> leftovers(std::string const& id = ID) const
    {
        // Collects every entry but the record itself, so a preparation lock file would be listed
        // as well as a temporary. Names are gathered before returning, which lets a caller delete
        // them without disturbing the directory walk.
        std::vector<std::string> names;
        for (auto const& entry : stdfs::directory_iterator(dir_of(id)))
            if (entry.path().filename() != "operation.json")
                names.push_back(entry.path().filename());
        return names;
    }
};

TEST_F(Journal, operation_ids_of_another_form_are_refused_before_any_file_is_touched)
{
    // Each id breaks one rule: upper-case digits, 38 characters, 40 characters, another word, a
    // dash for the underscore, and a "g" among the digits. A valid id has 7 + 32 = 39 characters.
    for (std::string const& id : { "import_" + std::string(32, 'A'), ID.substr(0, 38), ID + "0", "export_" + HEX,
             "import-" + HEX, std::string("import_") + std::string(31, 'a') + "g" }) {
        EXPECT_EQ(operation_dir(m_root, id), fail(PATH_INVALID)) << id;
        EXPECT_EQ(load_operation(m_fs, m_root, id, KEY), fail(PATH_INVALID)) << id;
    }
    EXPECT_EQ(operation_dir(m_root, ID), m_root / ".imports" / ID);
    // Neither a refused id nor building a valid path may create the journal directory.
    EXPECT_FALSE(stdfs::exists(m_root / ".imports"));
}

TEST_F(Journal, records_are_written_canonically_with_every_optional_key_and_read_back)
{
    auto record = prepared();
    record.title = "Weekly \"report\"";
    record.imported_at = 7;
    record.import_ordinal = 1;
    record.archive_sha256 = ARCHIVE;
    begin(record);
    // Byte order puts "importOrdinal" before "importedAt", since "O" (0x4F) sorts below "e"
    // (0x65). The unset baseline digest and error code still appear, as null.
    EXPECT_EQ(slurp(dir_of() / "operation.json"),
        R"({"acknowledged":false,"archiveSha256":")" + ARCHIVE + R"(","baselineDigest":null,"createdAt":5,)"
            + R"("errorCode":null,"identityKey":"[\"user\",\"company\"]","importOrdinal":1,"importedAt":7,)"
            + R"("operationId":")" + ID + R"(","schemaVersion":1,"state":"prepared","templateId":"template-)" + HEX
            + R"(","templateInstanceId":"tinst_)" + HEX + R"(","title":"Weekly \"report\""})");
    EXPECT_EQ(bits_of(dir_of() / "operation.json"), 0600u);
    auto const loaded = load_operation(m_fs, m_root, ID, KEY);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->title, record.title);
    EXPECT_EQ(loaded->archive_sha256, ARCHIVE);
    EXPECT_TRUE(leftovers().empty());

    // Only the copy gets a baseline digest; the untouched record has its time and ordinal but must
    // still be refused below. The state stays "prepared" in both, so the receipt depends on those
    // values and not on the state.
    auto receipt_record = record;
    receipt_record.baseline_digest = BASELINE;
    auto const made = receipt(receipt_record);
    ASSERT_TRUE(made);
    EXPECT_EQ(receipt_bytes(*made),
        R"({"baselineDigest":")" + BASELINE + R"(","importOrdinal":1,"importedAt":7,"operationId":")" + ID
            + R"(","templateId":"template-)" + HEX + R"(","templateInstanceId":"tinst_)" + HEX + R"("})");
    EXPECT_EQ(receipt(record), fail(IMPORT_RECOVERY_REQUIRED)) << "no baseline digest yet";

    // The page's forms keep the declared order and write absent values as null.
    EXPECT_EQ(operation_json(record).dump(),
        R"({"schemaVersion":1,"operationId":")" + ID + R"(","templateId":"template-)" + HEX + R"(","templateInstanceId":"tinst_)"
            + HEX + R"(","identityKey":"[\"user\",\"company\"]","state":"prepared","acknowledged":false,)"
            + R"("title":"Weekly \"report\"","importedAt":7,"importOrdinal":1,"archiveSha256":")" + ARCHIVE
            + R"(","baselineDigest":null,"errorCode":null,"createdAt":5})");
    // Here importedAt precedes importOrdinal, the reverse of the canonical receipt above, so the
    // two forms are not interchangeable byte for byte.
    EXPECT_EQ(receipt_json(*made).dump(),
        R"({"operationId":")" + ID + R"(","templateId":"template-)" + HEX + R"(","templateInstanceId":"tinst_)" + HEX
            + R"(","importedAt":7,"importOrdinal":1,"baselineDigest":")" + BASELINE + R"("})");
}

TEST_F(Journal, each_inconsistency_has_its_code_and_the_identity_is_checked_after_the_forms)
{
    // Every case starts from a fresh valid record, so only the listed changes can cause its code.
    auto const edit = [](auto change) {
        auto record = prepared();
        change(record);
        return record;
    };
    std::string const other = R"(["someone","else"])";
    // Cases that aim at one rule satisfy the neighbouring ones: the 4,097-byte title, one past
    // RECORD_TEXT_MAX, also sets time and ordinal, so its length alone is at fault. The pair with
    // another identity fixes the order: alone it gives IMPORT_IDENTITY_CHANGED, but with a bad
    // state added the state decides.
    struct Case {
        char const* what;
        ImportOperation record;
        std::string_view code;
    } const cases[] = {
        { "schema 2", edit([](auto& r) { r.schema_version = 2; }), IMPORT_RECOVERY_REQUIRED },
        { "another template id", edit([](auto& r) { r.template_id = "template-" + std::string(32, 'f'); }), IMPORT_RECOVERY_REQUIRED },
        { "an instance id of another prefix", edit([](auto& r) { r.template_instance_id = "tinst-" + HEX; }), IMPORT_RECOVERY_REQUIRED },
        { "a state outside the six", edit([](auto& r) { r.state = "done"; }), IMPORT_RECOVERY_REQUIRED },
        { "an empty identity key", edit([](auto& r) { r.identity_key = ""; }), IMPORT_RECOVERY_REQUIRED },
        { "a title of 4,097 bytes", edit([](auto& r) { r.title = std::string(4097, 't'); r.imported_at = 1; r.import_ordinal = 1; }), IMPORT_RECOVERY_REQUIRED },
        { "an error code of 4,097 bytes", edit([](auto& r) { r.error_code = std::string(4097, 'e'); }), IMPORT_RECOVERY_REQUIRED },
        { "a prefixed archive digest", edit([](auto& r) { r.archive_sha256 = "sha256:" + ARCHIVE; }), IMPORT_RECOVERY_REQUIRED },
        { "an upper-case archive digest", edit([](auto& r) { r.archive_sha256 = std::string(64, 'A'); }), IMPORT_RECOVERY_REQUIRED },
        { "a bare baseline digest", edit([](auto& r) { r.baseline_digest = std::string(64, 'b'); }), IMPORT_RECOVERY_REQUIRED },
        { "another identity", edit([&](auto& r) { r.identity_key = other; }), IMPORT_IDENTITY_CHANGED },
        { "another identity, malformed too", edit([&](auto& r) { r.identity_key = other; r.state = "done"; }), IMPORT_RECOVERY_REQUIRED },
        { "acknowledged while failed", edit([](auto& r) { r.state = "failed"; r.acknowledged = true; }), IMPORT_RECOVERY_REQUIRED },
        { "a title without an ordinal", edit([](auto& r) { r.title = "t"; r.imported_at = 1; }), IMPORT_RECOVERY_REQUIRED },
        { "ordinal 0", edit([](auto& r) { r.title = "t"; r.imported_at = 1; r.import_ordinal = 0; }), IMPORT_RECOVERY_REQUIRED },
        { "ready without a baseline digest", edit([](auto& r) { r.state = "ready"; r.archive_sha256 = ARCHIVE; r.title = "t"; r.imported_at = 1; r.import_ordinal = 1; }), IMPORT_RECOVERY_REQUIRED },
    };
    // The directory exists beforehand, so a refused write comes from validation and not from a
    // missing path.
    stdfs::create_directories(dir_of());
    for (auto const& c : cases) {
        EXPECT_EQ(validate_operation(c.record, ID, KEY), fail(c.code)) << c.what;
        // persist_operation takes no identity key to compare with, so the record with another but
        // well-formed identity is written, while every other case is refused with the code
        // validation gave.
        EXPECT_EQ(code_of(persist_operation(m_fs, m_root, c.record)), c.code == IMPORT_IDENTITY_CHANGED ? "" : std::string(c.code))
            << c.what << ": written against its own key only";
    }
    // The counterpart to the refused cases: acknowledgement is accepted in this state, with both
    // digests and title, time and ordinal all present.
    auto committed = edit([](auto& r) {
        r.state = "committed"; r.acknowledged = true; r.archive_sha256 = ARCHIVE; r.baseline_digest = BASELINE;
        r.title = "t"; r.imported_at = 1; r.import_ordinal = 1;
    });
    EXPECT_TRUE(validate_operation(committed, ID, KEY));
    // A record that is valid in itself is still refused when asked for under another id.
    EXPECT_EQ(validate_operation(prepared(), "import_" + std::string(32, 'f'), KEY), fail(IMPORT_RECOVERY_REQUIRED));
}

TEST_F(Journal, loading_refuses_extra_keys_links_and_records_past_the_cap)
{
    auto const text = *operation_bytes(prepared());
    // Trailing spaces are legal JSON, so padding changes the size and nothing else: 65,536 bytes
    // load and one more gives FILE_TOO_LARGE. The extra key is spliced in by dropping the closing
    // brace and writing it again after the key.
    struct Case {
        char const* what;
        std::string body;
        std::string_view code;
    } const cases[] = {
        { "an extra key", text.substr(0, text.size() - 1) + R"(,"extra":1})", IMPORT_RECOVERY_REQUIRED },
        { "not JSON", "{", IMPORT_RECOVERY_REQUIRED },
        { "exactly 65,536 bytes", text + std::string(OPERATION_READ_CAP - text.size(), ' '), "" },
        { "65,537 bytes", text + std::string(OPERATION_READ_CAP + 1 - text.size(), ' '), FILE_TOO_LARGE },
    };
    for (auto const& c : cases) {
        place(ID, c.body);
        EXPECT_EQ(code_of(load_operation(m_fs, m_root, ID, KEY)), std::string(c.code)) << c.what;
    }
    // An operation that has no directory gives the same code as a damaged record.
    EXPECT_EQ(load_operation(m_fs, m_root, "import_" + std::string(32, 'e'), KEY), fail(IMPORT_RECOVERY_REQUIRED));
    stdfs::remove(dir_of() / "operation.json");
    // Writing must refuse the link too. A rename alone would quietly replace the link, so the
    // refusal cannot be left to that step.
    stdfs::create_symlink(m_tmp.path(), dir_of() / "operation.json");
    EXPECT_EQ(load_operation(m_fs, m_root, ID, KEY), fail(SYMLINK_FORBIDDEN));
    EXPECT_EQ(persist_operation(m_fs, m_root, prepared()), fail(SYMLINK_FORBIDDEN));
}

TEST_F(Journal, a_failed_step_of_a_replacement_keeps_the_old_record_and_no_temporary)
{
    begin(prepared());
    auto const before = slurp(dir_of() / "operation.json");
    auto changed = prepared();
    changed.state = "failed";
    changed.error_code = "template.package.stage_failed";
    auto const after = *operation_bytes(changed);
    // Fails step 1, then step 2 and so on, until a run takes fewer steps than the number chosen;
    // that run met no fault and must succeed. New steps in the replacement are therefore covered
    // without changing the test.
    for (std::size_t step = 1;; ++step) {
        file_io::FaultFs faulty(m_fs);
        faulty.fail_step(step, step % 2 ? EIO : ENOSPC);
        auto const outcome = persist_operation(faulty, m_root, changed);
        auto const names = faulty.step_names();
        auto const now = slurp(dir_of() / "operation.json");
        if (faulty.steps() < step) {
            EXPECT_TRUE(outcome) << step;
            EXPECT_EQ(now, after);
            break;
        }
        // A failed step must fail the whole call, with close as the one exception allowed to go
        // unreported.
        EXPECT_TRUE(!outcome || names[step - 1] == "close") << step << " " << names[step - 1];
        // Looks for the rename among the steps before the failed one. If rename is step 5, failing
        // step 5 searches steps 1 to 4 and expects the old record; failing step 6 finds it and
        // expects the new one, although the call reports an error.
        bool const renamed = std::find(names.begin(), names.begin() + static_cast<long>(step) - 1, "rename")
            != names.begin() + static_cast<long>(step) - 1;
        EXPECT_EQ(now, renamed ? after : before) << step << " " << names[step - 1];
        EXPECT_TRUE(leftovers().empty()) << step << " " << names[step - 1];
        // Puts the old record back, since a fault after the rename has already replaced it.
        put_file(dir_of() / "operation.json", before);
    }
}

TEST_F(Journal, a_power_cut_at_any_step_leaves_one_whole_record)
{
    begin(prepared());
    auto const before = slurp(dir_of() / "operation.json");
    auto changed = prepared();
    changed.state = "cancelled";
    auto const after = *operation_bytes(changed);
    for (std::size_t steps = 0;; ++steps) {
        file_io::FaultFs faulty(m_fs);
        faulty.cut_power_after(steps);
        auto const outcome = persist_operation(faulty, m_root, changed);
        // Success alone does not end the loop: the run must also have fitted within the allowed
        // steps, otherwise the cut fell inside it.
        bool const finished = outcome && faulty.steps() <= steps;
        ASSERT_TRUE(faulty.crash());
        auto const now = slurp(dir_of() / "operation.json");
        // Either record is acceptable, but not a mixture, a truncated file or none at all, which
        // slurp would turn into "<missing>".
        EXPECT_TRUE(now == before || now == after) << steps;
        if (finished) {
            EXPECT_EQ(now, after);
            break;
        }
        // Unlike after a failed step, a temporary may remain here, because nothing runs after the
        // cut to remove it. The test clears it so that the next round starts from the same
        // directory.
        for (auto const& name : leftovers())
            stdfs::remove(dir_of() / name);
        put_file(dir_of() / "operation.json", before);
    }
}

TEST_F(Journal, the_journal_lock_is_made_private_and_refuses_links_and_a_missing_root)
{
    {
        // The inner scope ends the handle's life, and its destructor is what frees the lock
        // checked after the block.
        auto const held = lock_root(m_fs, m_root);
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(bits_of(m_root / ".imports"), 0700u);
        EXPECT_EQ(bits_of(m_root / ".imports" / ".lock"), 0600u);
        EXPECT_FALSE(lock_free(m_root / ".imports" / ".lock")) << "another descriptor of this process is kept out";
    }
    EXPECT_TRUE(lock_free(m_root / ".imports" / ".lock"));
    // The lock file stays behind after release and holds no data; its existence says nothing about
    // whether the lock is held.
    EXPECT_EQ(stdfs::file_size(m_root / ".imports" / ".lock"), 0u);

    stdfs::remove(m_root / ".imports" / ".lock");
    // The link's target does not exist, so an open that followed it could create a file outside
    // the journal.
    stdfs::create_symlink(m_tmp.path() / "elsewhere", m_root / ".imports" / ".lock");
    EXPECT_EQ(lock_root(m_fs, m_root).error(), SYMLINK_FORBIDDEN);
    stdfs::remove(m_root / ".imports" / ".lock");
    stdfs::create_directory(m_root / ".imports" / ".lock");
    EXPECT_EQ(lock_root(m_fs, m_root).error(), SYMLINK_FORBIDDEN);
    EXPECT_EQ(lock_root(m_fs, m_tmp.path() / "missing").error(), IMPORT_RECOVERY_REQUIRED);

    stdfs::remove(m_root / ".imports" / ".lock");
    file_io::FaultFs faulty(m_fs);
    ASSERT_TRUE(lock_root(faulty, m_root));
    auto const names = faulty.step_names();
    // fail_step counts from 1 and the iterator difference from 0, so a "flock" at index 3 is step
    // 4.
    auto const flock_step = std::find(names.begin(), names.end(), "flock") - names.begin() + 1;
    file_io::FaultFs refusing(m_fs);
    refusing.fail_step(static_cast<std::size_t>(flock_step), EIO);
    EXPECT_EQ(lock_root(refusing, m_root).error(), IMPORT_RECOVERY_REQUIRED);
}

TEST_F(Journal, the_preparation_lock_is_held_without_the_journal_lock)
{
    begin(prepared());
    {
        auto const held = lock_preparation(m_fs, m_root, ID, KEY);
        ASSERT_TRUE(held) << held.error();
        EXPECT_FALSE(lock_free(dir_of() / ".preparation.lock"));
        // Loading the record needed the journal lock, which must be free again by now; otherwise a
        // long preparation would block every other user of the journal.
        EXPECT_TRUE(lock_free(m_root / ".imports" / ".lock"));
        EXPECT_EQ(bits_of(dir_of() / ".preparation.lock"), 0600u);
    }
    EXPECT_TRUE(lock_free(dir_of() / ".preparation.lock"));
    EXPECT_EQ(lock_preparation(m_fs, m_root, ID, R"(["other","one"])").error(), IMPORT_IDENTITY_CHANGED);
    EXPECT_EQ(lock_preparation(m_fs, m_root, "import_" + std::string(32, 'c'), KEY).error(), IMPORT_RECOVERY_REQUIRED);
    stdfs::remove(dir_of() / ".preparation.lock");
    // A FIFO is neither a link nor a directory, yet gives the same code: whatever is not a regular
    // file is refused.
    ASSERT_EQ(::mkfifo((dir_of() / ".preparation.lock").c_str(), 0600), 0);
    EXPECT_EQ(lock_preparation(m_fs, m_root, ID, KEY).error(), SYMLINK_FORBIDDEN);
}

TEST_F(Journal, ordinals_count_imports_of_one_normalised_title_in_one_second)
{
    std::vector<std::string> hexes;
    // Six operations for five cases; the sixth stays without an ordinal for the overlong title at
    // the end.
    for (char c : std::string("123456")) {
        hexes.push_back(std::string(32, c));
        begin(prepared(hexes.back()));
    }
    // The first three titles all normalise to "weekly report" and their times all divide down to
    // second 1,700,000,000, so they share one counter. Ordinals follow the order of the calls, not
    // the milliseconds: the third has the earliest time and still gets 3. A new second or another
    // title starts again at 1.
    struct Case {
        char const* what;
        std::string title;
        std::uint64_t at;
        std::uint64_t ordinal;
    } const cases[] = {
        { "first of its second", "Weekly  Report", 1'700'000'000'100, 1 },
        { "case and spacing differ", "weekly\t\u3000report ", 1'700'000'000'900, 2 },
        { "full-width letters", "\uFF37eekly report", 1'700'000'000'000, 3 },
        { "the next second", "Weekly Report", 1'700'000'001'000, 1 },
        { "another title", "Monthly", 1'700'000'000'500, 1 },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // get_operation takes the journal lock itself, so calling it while holding a handle from
        // lock_root would wait forever.
        auto record = *get_operation(m_fs, m_root, "import_" + hexes[i], KEY);
        ASSERT_TRUE(reserve_ordinal(m_fs, m_root, record, cases[i].title, cases[i].at)) << cases[i].what;
        EXPECT_EQ(record.import_ordinal, cases[i].ordinal) << cases[i].what;
        // Read back from disk, because the record passed in is changed in place and would not show
        // a missing write.
        auto const stored = *get_operation(m_fs, m_root, "import_" + hexes[i], KEY);
        EXPECT_EQ(stored.title, cases[i].title) << "kept as received";
        EXPECT_EQ(stored.imported_at, cases[i].at);
        EXPECT_EQ(stored.import_ordinal, cases[i].ordinal);
    }
    auto const ordinals = m_root / ".imports" / ".ordinals";
    EXPECT_EQ(bits_of(ordinals), 0700u);
    EXPECT_TRUE(stdfs::exists(ordinals / "1700000000.json"));
    EXPECT_TRUE(stdfs::exists(ordinals / "1700000001.json"));
    // The slot key is the digest of the second in decimal, a NUL byte and the normalised title.
    // The NUL is added as a character, since a string literal would end at it.
    auto const key = sha256_digest(std::string("1700000000") + '\0' + "weekly report");
    auto const second = read_ordinal_reservations(slurp(ordinals / "1700000000.json"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->slots.at(key), 3u);

    // Reserving again with another title and time must change neither the record nor the
    // reservation file, so a repeated call uses up no number.
    auto again = *get_operation(m_fs, m_root, "import_" + hexes[0], KEY);
    auto const file_before = slurp(ordinals / "1700000000.json");
    ASSERT_TRUE(reserve_ordinal(m_fs, m_root, again, "Something else", 1'800'000'000'000));
    EXPECT_EQ(again.title, "Weekly  Report");
    EXPECT_EQ(slurp(ordinals / "1700000000.json"), file_before);

    auto last = *get_operation(m_fs, m_root, "import_" + hexes[5], KEY);
    // The overlong title is refused as MANIFEST_INVALID here, whereas the same length in a stored
    // record gives IMPORT_RECOVERY_REQUIRED.
    EXPECT_EQ(reserve_ordinal(m_fs, m_root, last, std::string(4097, 't'), 1), fail(MANIFEST_INVALID));
    // A no-break space and an em space form one run and become one space; spaces at either end
    // disappear.
    EXPECT_EQ(ordinal_title(" A\u00A0\u2003b\u3000\u3000C "), "a b c");
}

TEST_F(Journal, a_full_or_exhausted_reservation_file_is_refused)
{
    begin(prepared());
    auto const ordinals = m_root / ".imports" / ".ordinals";
    stdfs::create_directory(ordinals);
    // The keys are not real digests; they only have to be distinct, because these cases turn on
    // the number of slots.
    auto const slots = [](std::size_t count, std::uint64_t value) {
        OrdinalReservations reservations;
        for (std::size_t i = 0; i < count; ++i)
            reservations.slots["sha256:" + std::to_string(i)] = value;
        return *reservations_bytes(reservations);
    };
    // 9,999 ms falls in second 9, which also names the file "9.json".
    auto const key = sha256_digest(std::string("9") + '\0' + "t");
    // The largest 64-bit ordinal has no successor: adding one would wrap to 0, which validation
    // refuses. The accepted case has to come last, since it gives the record an ordinal and any
    // later call would return without reading the file.
    struct Case {
        char const* what;
        std::string file;
        std::string_view code;
    } const cases[] = {
        { "32,769 slots", slots(ORDINAL_SLOTS_MAX + 1, 1), IMPORT_RECOVERY_REQUIRED },
        { "an unknown key", R"({"slots":{},"more":1})", IMPORT_RECOVERY_REQUIRED },
        { "the largest ordinal", R"({"slots":{")" + key + R"(":18446744073709551615}})", IMPORT_RECOVERY_REQUIRED },
        { "32,768 slots", slots(ORDINAL_SLOTS_MAX, 1), "" },
    };
    for (auto const& c : cases) {
        put_file(ordinals / "9.json", c.file);
        auto record = *get_operation(m_fs, m_root, ID, KEY);
        EXPECT_EQ(code_of(reserve_ordinal(m_fs, m_root, record, "t", 9'999)), std::string(c.code)) << c.what;
    }
    auto const grown = read_ordinal_reservations(slurp(ordinals / "9.json"));
    ASSERT_TRUE(grown);
    // The limit applies to the file as read, before the new slot is added: 32,768 slots are
    // accepted and grow to 32,769, the very count the first case refuses.
    EXPECT_EQ(grown->slots.size(), ORDINAL_SLOTS_MAX + 1);
    EXPECT_EQ(grown->slots.at(key), 1u);
}

} // namespace import_journal_test
