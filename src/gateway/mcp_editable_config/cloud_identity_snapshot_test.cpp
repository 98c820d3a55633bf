/*
 * Tests the identity snapshot from the inside out: parsing JSON, transitions over plain slots, a
 * local holder with its lock, and last the process-wide holder. The transition tables list the
 * slots before, one operation, and either an error or the slots after; a shared runner applies
 * each row and also demands that a failure leaves the slots as they were. The process-wide tests
 * share state that outlives each of them, so they commit through a helper and use the revision it
 * returns instead of a fixed number.
 */
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/commit_identity_for_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <thread>
#include <variant>
#include <vector>

namespace mcp_editable_config {

// GoogleTest finds this through the argument's namespace, so it has to stand beside the type and
// outside the unnamed namespace. Without it a failure would not show the fields in readable form.
void PrintTo(CloudIdentitySnapshot const& s, std::ostream* out)
{
    *out << "{" << s.cloudIdentityRevision << ", \"" << s.cloudAuthPhase << "\", \"" << s.cloudExternalUserId << "\", \""
         << s.cloudCompanyId << "\"}";
}

// Has to follow the snapshot overload, which it calls for each filled slot.
void PrintTo(CloudIdentitySlots const& slots, std::ostream* out)
{
    auto slot = [&](char const* name, std::optional<CloudIdentitySnapshot> const& s) {
        *out << name << "=";
        if (s)
            PrintTo(*s, out);
        else
            *out << "none";
        *out << " ";
    };
    slot("committed", slots.committed);
    slot("pending", slots.pending);
    slot("aborted", slots.aborted);
}

namespace {

using nlohmann::json;

// The company is fixed, so two results with the same revision differ by user or phase alone. The
// tables use this to separate an equal snapshot from another one that merely shares its revision.
CloudIdentitySnapshot snap(std::uint64_t revision, std::string user = "u", std::string phase = "authenticated")
{
    return { revision, std::move(phase), std::move(user), "c" };
}

// Several rows hold more than one fault to pin the order of the checks: a lone revision of 0
// reports the revision although the other keys are missing, and a bad user together with a bad
// company reports the user. Blank user and company ids are accepted, a blank phase is not.
TEST(ParseCloudIdentitySnapshot, reads_the_four_keys_in_order_and_answers_the_first_failure)
{
    using Outcome = std::variant<CloudIdentitySnapshot, std::string>;
    char const* const REVISION = "cloudIdentityRevision must be a positive integer";
    // Splices the number in as raw JSON text, so spellings such as 5.0, 1e3 and -0 reach the
    // parser as written.
    auto with_revision = [](std::string revision) {
        return R"({"cloudIdentityRevision":)" + revision
            + R"(,"cloudAuthPhase":"authenticated","cloudExternalUserId":"u","cloudCompanyId":"c"})";
    };
    // The largest accepted revision is 18446744073709551615. One more no longer fits 64 bits, so
    // the JSON library reads it as floating point and it is refused like 5.0 and 1e3, whole as
    // those values are.
    struct Case {
        std::string config;
        // The alternative held decides the check: a snapshot means success with this value, a
        // string means failure with this text.
        Outcome outcome;
    } const cases[] = {
        { R"({"cloudIdentityRevision":7,"cloudAuthPhase":" authenticated ","cloudExternalUserId":"  u-1 ","cloudCompanyId":"c","other":[1]})",
            CloudIdentitySnapshot { 7, "authenticated", "u-1", "c" } },
        { R"({"cloudIdentityRevision":1,"cloudAuthPhase":"signed-out","cloudExternalUserId":"","cloudCompanyId":"\u3000"})",
            CloudIdentitySnapshot { 1, "signed-out", "", "" } },
        { with_revision("18446744073709551615"), snap(18446744073709551615u) },
        { with_revision("18446744073709551616"), REVISION },
        { with_revision("0"), REVISION },
        { with_revision("-0"), REVISION },
        { with_revision("-1"), REVISION },
        { with_revision("7.5"), REVISION },
        { with_revision("5.0"), REVISION },
        { with_revision("1e3"), REVISION },
        { with_revision(R"("7")"), REVISION },
        { with_revision("null"), REVISION },
        { with_revision("true"), REVISION },
        { R"({"cloudAuthPhase":"authenticated","cloudExternalUserId":"u","cloudCompanyId":"c"})", REVISION },
        { R"([7])", REVISION },
        { R"({"cloudIdentityRevision":0})", REVISION },
        { R"({"cloudIdentityRevision":3,"cloudAuthPhase":"   ","cloudExternalUserId":"u","cloudCompanyId":"c"})",
            "cloudAuthPhase is required" },
        { R"({"cloudIdentityRevision":3,"cloudAuthPhase":"\u2003\n","cloudExternalUserId":"u","cloudCompanyId":"c"})",
            "cloudAuthPhase is required" },
        { R"({"cloudIdentityRevision":3,"cloudExternalUserId":"u","cloudCompanyId":"c"})", "cloudAuthPhase must be a string" },
        { R"({"cloudIdentityRevision":3,"cloudAuthPhase":1})", "cloudAuthPhase must be a string" },
        { R"({"cloudIdentityRevision":3,"cloudAuthPhase":"   "})", "cloudAuthPhase is required" },
        { R"({"cloudIdentityRevision":3,"cloudAuthPhase":"a","cloudExternalUserId":null,"cloudCompanyId":"c"})",
            "cloudExternalUserId must be a string" },
        { R"({"cloudIdentityRevision":3,"cloudAuthPhase":"a","cloudExternalUserId":{},"cloudCompanyId":1})",
            "cloudExternalUserId must be a string" },
        { R"({"cloudIdentityRevision":3,"cloudAuthPhase":"a","cloudExternalUserId":"u"})", "cloudCompanyId must be a string" },
        { R"({"cloudIdentityRevision":3,"cloudAuthPhase":"a","cloudExternalUserId":"u","cloudCompanyId":["c"]})",
            "cloudCompanyId must be a string" },
    };
    for (auto const& c : cases) {
        // Malformed JSON throws here, so a mistyped row fails the test instead of passing as a
        // refusal.
        auto parsed = parse_cloud_identity_snapshot(json::parse(c.config));
        if (auto const* expected = std::get_if<CloudIdentitySnapshot>(&c.outcome)) {
            ASSERT_TRUE(parsed) << c.config << ": " << parsed.error();
            EXPECT_EQ(*parsed, *expected) << c.config;
        } else {
            ASSERT_FALSE(parsed) << c.config;
            EXPECT_EQ(parsed.error(), std::get<std::string>(c.outcome)) << c.config;
        }
    }
}

TEST(ParseCloudIdentitySnapshot, a_revision_built_as_a_signed_integer_counts_like_a_parsed_one)
{
    // The literal 5 is a C++ int and is stored as signed, while a parsed 5 is stored as unsigned,
    // so this reaches the other branch of the revision check.
    json config = { { "cloudIdentityRevision", 5 }, { "cloudAuthPhase", "authenticated" }, { "cloudExternalUserId", "u" },
        { "cloudCompanyId", "c" } };
    // Comparing the result directly with a snapshot also checks for success, since an error is
    // unequal to any value.
    EXPECT_EQ(parse_cloud_identity_snapshot(config), snap(5));
    config["cloudIdentityRevision"] = -5;
    EXPECT_EQ(parse_cloud_identity_snapshot(config).error(), "cloudIdentityRevision must be a positive integer");
}

TEST(ParseCloudIdentitySnapshot, identity_texts_are_stored_trimmed_so_padded_ids_are_equal)
{
    // The JSON parser decodes the escapes, so trimming meets a real tab and a no-break space,
    // which lies outside ASCII.
    auto padded = parse_cloud_identity_snapshot(json::parse(
        R"({"cloudIdentityRevision":2,"cloudAuthPhase":"authenticated","cloudExternalUserId":" \t u-7 \u00a0","cloudCompanyId":" acme "})"));
    auto plain = parse_cloud_identity_snapshot(json::parse(
        R"({"cloudIdentityRevision":2,"cloudAuthPhase":"authenticated","cloudExternalUserId":"u-7","cloudCompanyId":"acme"})"));
    ASSERT_TRUE(padded && plain);
    EXPECT_EQ(*padded, *plain);
}

TEST(RequiredString, answers_the_trimmed_string_or_names_the_key)
{
    json const config = json::parse(R"({"s":"  text  ","n":1,"z":null,"o":{},"a":[]})");
    EXPECT_EQ(required_string(config, "s"), "text");
    // A number, null, an object, an array and an absent key all give one text; the caller learns
    // which key was wrong, not why.
    for (char const* key : { "n", "z", "o", "a", "missing" })
        EXPECT_EQ(required_string(config, key).error(), std::string(key) + " must be a string");
}

enum class Op { Begin, Confirm, Abort };

struct TransitionCase {
    char const* what;
    // The slots are listed in the order committed, pending, aborted.
    CloudIdentitySlots before;
    Op op;
    CloudIdentitySnapshot snapshot;
    char const* error; // nullptr for success
    // Failing rows leave this out, because the runner then compares with `before`.
    CloudIdentitySlots after;
};

// The texts are spelled out again here, so a change of wording in the implementation makes the
// tests fail.
constexpr char const* STALE = "cloud identity transition is stale";
constexpr char const* CONFIRM_MISMATCH = "cloud identity transition confirmation does not match";
constexpr char const* ABORT_MISMATCH = "cloud identity transition abort does not match";

// The snapshot is taken by reference, and begin receives its own copy to move from, so the table
// row stays intact.
std::expected<void, std::string> apply(CloudIdentitySlots& slots, Op op, CloudIdentitySnapshot const& snapshot)
{
    switch (op) {
    case Op::Begin:
        return begin_transition(slots, snapshot);
    case Op::Confirm:
        return confirm_transition(slots, snapshot);
    case Op::Abort:
        return abort_transition(slots, snapshot);
    }
    // Leaving out a default case lets the compiler warn about an unhandled operation; this return
    // covers the path after the switch.
    return {};
}

// A failed ASSERT leaves this function, not the calling test, and skips the remaining rows of that
// table.
void run(std::vector<TransitionCase> const& cases)
{
    for (auto const& c : cases) {
        // Works on a copy, because `before` is needed unchanged for the comparison after a
        // failure.
        CloudIdentitySlots slots = c.before;
        auto result = apply(slots, c.op, c.snapshot);
        if (c.error) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
            EXPECT_EQ(slots, c.before) << c.what << ": a failure changed the slots";
        } else {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a success.
            EXPECT_TRUE(result) << c.what << ": " << result.error();
            EXPECT_EQ(slots, c.after) << c.what;
        }
    }
}

// The rows cover each lower bound in turn. A pending snapshot has to be exceeded, unless it is
// repeated exactly; a committed one likewise; an aborted one has only to be reached, so 7 may
// follow an aborted 7 even with another user. Once something is aborted the committed revision
// plays no part: with 9 committed and 7 aborted, 8 is accepted.
TEST(CloudIdentityTransitions, begin)
{
    auto const none = std::nullopt;
    run({
        { "an empty holder opens a transition", {}, Op::Begin, snap(1), nullptr, { none, snap(1), none } },
        { "the same pending snapshot again changes nothing", { none, snap(1), none }, Op::Begin, snap(1), nullptr,
            { none, snap(1), none } },
        { "another snapshot with the pending revision is stale", { none, snap(1), none }, Op::Begin, snap(1, "other"), STALE },
        { "a lower revision than the pending one is stale", { none, snap(2), none }, Op::Begin, snap(1, "other"), STALE },
        { "a higher revision supersedes the pending one", { none, snap(1), none }, Op::Begin, snap(2, "other"), nullptr,
            { none, snap(2, "other"), none } },
        { "the committed snapshot itself opens nothing", { snap(5), none, none }, Op::Begin, snap(5), nullptr,
            { snap(5), none, none } },
        { "another snapshot with the committed revision is stale", { snap(5), none, none }, Op::Begin, snap(5, "other"), STALE },
        { "a phase change needs a new revision too", { snap(5), none, none }, Op::Begin, snap(5, "u", "signed-out"), STALE },
        { "a lower revision than the committed one is stale", { snap(5), none, none }, Op::Begin, snap(4, "other"), STALE },
        { "a higher revision than the committed one opens a transition", { snap(5), none, none }, Op::Begin, snap(6, "other"),
            nullptr, { snap(5), snap(6, "other"), none } },
        { "the committed snapshot while another is pending is stale", { snap(5), snap(6, "other"), none }, Op::Begin, snap(5),
            STALE },
        { "a higher revision supersedes a pending change", { snap(5), snap(6, "other"), none }, Op::Begin, snap(7, "third"),
            nullptr, { snap(5), snap(7, "third"), none } },
        { "the aborted snapshot may be retried", { snap(3), none, snap(7) }, Op::Begin, snap(7), nullptr,
            { snap(3), snap(7), none } },
        { "another snapshot with the aborted revision may be begun", { snap(3), none, snap(7) }, Op::Begin, snap(7, "other"),
            nullptr, { snap(3), snap(7, "other"), none } },
        { "below the aborted revision is stale even above the committed one", { snap(3), none, snap(7) }, Op::Begin,
            snap(6, "other"), STALE },
        { "after an abort the committed revision is not consulted", { snap(9), none, snap(7) }, Op::Begin, snap(8, "other"),
            nullptr, { snap(9), snap(8, "other"), none } },
        { "after an abort with nothing committed", { none, none, snap(2) }, Op::Begin, snap(3), nullptr, { none, snap(3), none } },
        { "the committed snapshot while a lower retry is pending is stale", { snap(9), snap(8, "other"), none }, Op::Begin,
            snap(9), STALE },
    });
}

// The whole snapshot has to match, not just its revision, so a confirmation for another user with
// the same number commits nothing. Confirming the committed snapshot succeeds only with nothing
// open or aborted; otherwise success would tell the caller that readers are admitted while they
// are still refused.
TEST(CloudIdentityTransitions, confirm)
{
    auto const none = std::nullopt;
    run({
        { "the pending snapshot is committed", { none, snap(1), none }, Op::Confirm, snap(1), nullptr, { snap(1), none, none } },
        { "the pending snapshot replaces the committed one", { snap(5), snap(6, "other"), none }, Op::Confirm, snap(6, "other"),
            nullptr, { snap(6, "other"), none, none } },
        { "another snapshot than the pending one does not match", { none, snap(1), none }, Op::Confirm, snap(1, "other"),
            CONFIRM_MISMATCH },
        { "the committed snapshot with nothing open changes nothing", { snap(5), none, none }, Op::Confirm, snap(5), nullptr,
            { snap(5), none, none } },
        { "the committed snapshot while another is pending does not match", { snap(5), snap(6, "other"), none }, Op::Confirm,
            snap(5), CONFIRM_MISMATCH },
        { "nothing to confirm on an empty holder", {}, Op::Confirm, snap(1), CONFIRM_MISMATCH },
        { "a late acceptance of the aborted snapshot commits it", { snap(3), none, snap(7) }, Op::Confirm, snap(7), nullptr,
            { snap(7), none, none } },
        { "a late acceptance with nothing committed before", { none, none, snap(7) }, Op::Confirm, snap(7), nullptr,
            { snap(7), none, none } },
        { "the committed snapshot after an abort does not match", { snap(3), none, snap(7) }, Op::Confirm, snap(3),
            CONFIRM_MISMATCH },
        { "another snapshot than the aborted one does not match", { snap(3), none, snap(7) }, Op::Confirm, snap(7, "other"),
            CONFIRM_MISMATCH },
    });
}

// Only a pending snapshot can be aborted. The committed one, one already aborted and one that
// merely shares the pending revision all give the same mismatch.
TEST(CloudIdentityTransitions, abort)
{
    auto const none = std::nullopt;
    run({
        { "the pending snapshot moves to aborted and the committed one stays", { snap(5), snap(6, "other"), none }, Op::Abort,
            snap(6, "other"), nullptr, { snap(5), none, snap(6, "other") } },
        { "the first transition aborted", { none, snap(1), none }, Op::Abort, snap(1), nullptr, { none, none, snap(1) } },
        { "nothing pending on an empty holder", {}, Op::Abort, snap(1), ABORT_MISMATCH },
        { "nothing pending after a commit", { snap(5), none, none }, Op::Abort, snap(5), ABORT_MISMATCH },
        { "nothing pending after an abort", { snap(3), none, snap(7) }, Op::Abort, snap(7), ABORT_MISMATCH },
        { "another snapshot than the pending one", { none, snap(6), none }, Op::Abort, snap(6, "other"), ABORT_MISMATCH },
    });
}

// The phase does not matter at this level: a committed "signing-in" snapshot is handed out like an
// authenticated one, and the restriction comes later, in the template check.
TEST(CloudIdentityTransitions, readers_get_the_committed_snapshot_only_while_nothing_is_open_or_aborted)
{
    auto const none = std::nullopt;
    char const* const NOT_READY = "Current identity is not ready for MCP configuration editing.";
    struct Case {
        char const* state;
        CloudIdentitySlots slots;
        // Empty when readers must be refused. The text is the same for each such state, so it does
        // not tell an empty holder from an open or aborted change.
        std::optional<CloudIdentitySnapshot> answer;
    } const cases[] = {
        { "empty", {}, none },
        { "opening", { none, snap(1), none }, none },
        { "ready", { snap(5), none, none }, snap(5) },
        { "ready with another phase", { snap(5, "u", "signing-in"), none, none }, snap(5, "u", "signing-in") },
        { "changing", { snap(5), snap(6), none }, none },
        { "failed", { snap(5), none, snap(6) }, none },
        { "failed before any commit", { none, none, snap(1) }, none },
    };
    for (auto const& c : cases) {
        auto answer = ready_snapshot(c.slots);
        if (c.answer) {
            EXPECT_EQ(answer, *c.answer) << c.state;
        } else {
            ASSERT_FALSE(answer) << c.state;
            EXPECT_EQ(answer.error(), NOT_READY) << c.state;
        }
    }
}

TEST(CloudIdentitySnapshotHolder, readers_refuse_until_the_confirmation_and_while_a_change_is_open_or_aborted)
{
    CloudIdentitySnapshotHolder holder;
    char const* const NOT_READY = "Current identity is not ready for MCP configuration editing.";

    // First cycle: the holder starts empty and refuses until the confirmation, not just until the
    // begin.
    ASSERT_TRUE(holder.begin(snap(1)));
    EXPECT_EQ(holder.current().error(), NOT_READY);
    ASSERT_TRUE(holder.confirm(snap(1)));
    EXPECT_EQ(holder.current(), snap(1));

    ASSERT_TRUE(holder.begin(snap(2, "next")));
    EXPECT_EQ(holder.current().error(), NOT_READY);
    ASSERT_TRUE(holder.abort(snap(2, "next")));
    EXPECT_EQ(holder.current().error(), NOT_READY) << "an aborted change keeps readers out";
    // Revision 1 is the committed snapshot itself, yet beginning it fails: the aborted 2 is now
    // the bound and 1 lies below it. Going back to the old identity therefore needs a revision of
    // at least 2.
    EXPECT_EQ(holder.begin(snap(1)).error(), STALE);

    // Reuses revision 2 with a different user, which the abort permits, and the commit then lets
    // readers in again.
    ASSERT_TRUE(holder.begin(snap(2, "retry")));
    ASSERT_TRUE(holder.confirm(snap(2, "retry")));
    EXPECT_EQ(holder.current(), snap(2, "retry"));
}

// Six readers copy the snapshot in a loop while this thread commits 3000 revisions. Each copy has
// to be whole and no older than the one the same reader saw before.
TEST(CloudIdentitySnapshotHolder, readers_never_see_a_half_updated_snapshot)
{
    CloudIdentitySnapshotHolder holder;
    constexpr std::uint64_t LAST = 3000;
    // Long texts, so a torn copy could not pass for a whole one by accident.
    auto identity = [](std::uint64_t revision) {
        // The texts contain the revision, so a reader can rebuild the full expected snapshot from
        // the number alone and expose fields that come from two different commits.
        std::string const tag = std::to_string(revision) + std::string(40, 'x');
        return CloudIdentitySnapshot { revision, "authenticated", "user-" + tag, "company-" + tag };
    };
    std::atomic<bool> done = false;
    // Counts successful reads over all readers, so the end of the test can tell whether the
    // comparisons ran at all.
    std::atomic<int> answered = 0;

    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i) {
        // Captures locals by reference, which holds because the threads are joined before the test
        // function ends normally.
        readers.emplace_back([&] {
            // Kept by each thread for itself: the order of revisions is promised to one reader,
            // not between two.
            std::uint64_t last_seen = 0;
            while (!done.load()) {
                auto current = holder.current();
                // Meeting an open or aborted transition is normal here, so a refusal is a valid
                // answer as long as it has the not-ready text. Another text would point to a
                // broken holder.
                if (!current) {
                    EXPECT_EQ(current.error(), "Current identity is not ready for MCP configuration editing.");
                    continue;
                }
                ++answered;
                EXPECT_EQ(*current, identity(current->cloudIdentityRevision));
                // Revisions are committed in rising order under the same lock, so a smaller number
                // after a larger one would mean a stale read.
                EXPECT_GE(current->cloudIdentityRevision, last_seen) << "a reader went back in time";
                last_seen = current->cloudIdentityRevision;
            }
        });
    }
    for (std::uint64_t revision = 1; revision <= LAST; ++revision) {
        ASSERT_TRUE(holder.begin(identity(revision)));
        // Every fifth revision takes the longer way: revision 5 goes from pending to aborted and
        // is then committed from there, so readers also run against the aborted state.
        if (revision % 5 == 0) {
            ASSERT_TRUE(holder.abort(identity(revision)));
            ASSERT_TRUE(holder.confirm(identity(revision))) << "a late acceptance";
        } else {
            ASSERT_TRUE(holder.confirm(identity(revision)));
        }
        // Gives readers a chance at the lock while a snapshot is committed; the next begin shuts
        // them out again.
        std::this_thread::yield();
    }
    // Must come before the joins, since the readers loop until they see it.
    done = true;
    for (auto& reader : readers)
        reader.join();
    // 3000 is divisible by 5, so this last commit came through the late acceptance.
    EXPECT_EQ(holder.current(), identity(LAST));
    // If each read had been refused, the comparisons in the readers would have passed without
    // running.
    EXPECT_GT(answered.load(), 0);
}

TEST(ProcessCloudIdentity, template_maintenance_needs_the_authenticated_phase_exactly)
{
    // The returned snapshot supplies the revision to expect, which depends on what other tests
    // have already committed to the shared holder.
    auto const committed = commit_identity_for_test("authenticated", "u-1", "acme");
    auto identity = current_template_maintenance_identity();
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(*identity, (TemplateMaintenanceIdentity { "u-1", "acme", committed.cloudIdentityRevision }));

    // Near misses for the comparison: a different case, a longer word that ends in the right one,
    // and another phase altogether.
    for (char const* phase : { "Authenticated", "unauthenticated", "signing-in" }) {
        auto const other = commit_identity_for_test(phase, "u-1", "acme");
        EXPECT_EQ(current_template_maintenance_identity().error(), "Current identity is not ready for template maintenance.")
            << phase;
        // The snapshot itself is still readable, which shows that the refusal above comes from the
        // phase and not from an unfinished transition.
        EXPECT_EQ(current_cloud_identity_snapshot(), other) << phase;
    }
}

TEST(ProcessCloudIdentity, an_open_transition_refuses_template_maintenance_with_the_snapshot_text)
{
    commit_identity_for_test("authenticated", "u-1", "acme");
    open_identity_transition_for_test();
    // The snapshot is fetched before its phase is examined, so its own text about MCP editing
    // comes through unchanged instead of the template one.
    EXPECT_EQ(current_template_maintenance_identity().error(), "Current identity is not ready for MCP configuration editing.");
    EXPECT_EQ(current_cloud_identity_snapshot().error(), "Current identity is not ready for MCP configuration editing.");
}

TEST(ProcessCloudIdentity, a_captured_identity_detects_a_change_of_any_field)
{
    commit_identity_for_test("authenticated", "u-1", "acme");
    // A copy by value, so the later commit cannot alter it.
    auto const captured = *current_template_maintenance_identity();
    // User, company and phase are the same as before; the revision alone makes the two identities
    // differ.
    commit_identity_for_test("authenticated", "u-1", "acme");
    EXPECT_NE(*current_template_maintenance_identity(), captured) << "a new revision is a new identity";
}

} // namespace
} // namespace mcp_editable_config
