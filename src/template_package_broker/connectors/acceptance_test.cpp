/*
 * Checks the consent rules for connector packages with a scripted Gateway. A test writes a
 * manifest through connectors(), queues preview answers, calls accept() and then looks at the
 * error and at the recorded previews and commits. Answers are used up in manifest order, so the
 * position in the queue decides which connector gets which answer. The last test builds its own
 * channel, because it has to switch the identity in the middle of a preview.
 */
#include "template_package_broker/connectors/acceptance.h"

#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/store/control_channel_for_test.h"

namespace acceptance_test {

using namespace template_package_broker;
using namespace template_control_testing;
namespace fs = std::filesystem;

std::string const HEX(64, 'c');
// Built from HEX, so it must stay below it: constants in one source file are initialised from top
// to bottom.
std::string const DIGEST = "sha256:" + HEX;

// The default is a connector without risks that was not accepted before, so it needs no commit.
// update() replaces whole top-level keys: passing a requiredConsent with one flag would drop the
// other two, which is why needing() spells out all three.
json preview_answer(json changes = json::object())
{
    json answer { { "ok", true }, { "packageDigest", HEX }, { "acceptancePlanId", "plan_1" },
        { "requiredConsent", { { "acceptUnverifiedPublisher", false }, { "acceptExecutableCode", false }, { "acceptInsecureHttp", false } } },
        { "displayName", "Calendar" }, { "targetUrl", "https://calendar.example" }, { "accepted", false } };
    answer.update(changes);
    return answer;
}

json needing(char const* consent)
{
    json required { { "acceptUnverifiedPublisher", false }, { "acceptExecutableCode", false }, { "acceptInsecureHttp", false } };
    required[consent] = true;
    return preview_answer({ { "requiredConsent", required } });
}

// Doubles of the preview step and the control requests: each preview
// answers the next scripted value, each commit is recorded.
class ConnectorConsent : public SignedInHome {
protected:
    void SetUp() override
    {
        SignedInHome::SetUp();
        m_dir = m_root / "t1";
    }
    // Entries in `extra` come first in the manifest, followed by the connectors in the order of
    // `ids`. Every connector gets the same DIGEST whatever its package holds, matching the HEX
    // that the preview double reports. A second call rewrites the manifest, so only the new ids
    // count from then on.
    void connectors(std::vector<std::string> const& ids, json extra = json::array())
    {
        json dependencies = std::move(extra);
        for (auto const& id : ids) {
            write_text(m_dir / "dependencies" / id / "package.orvex-connector", "package " + id);
            dependencies.push_back({ { "id", id }, { "kind", "connector" }, { "display_name", "Manifest " + id },
                { "package_digest", DIGEST }, { "config_snapshot_path", "dependencies/" + id + "/config.snapshot.json" },
                { "config_snapshot_digest", DIGEST } });
        }
        write_text(m_dir / "template-dependencies.json", json { { "schema_version", 1 }, { "dependencies", dependencies } }.dump());
    }
    Result<void> accept(bool confirmed, std::optional<std::string_view> only = std::nullopt)
    {
        ConnectorAcceptanceChannel channel {
            .preview = [this](auto const& selection, std::string_view digest) -> Result<json> {
                previews.push_back(selection.selection.file_name + " " + std::string(digest));
                // An empty queue falls back to the riskless answer, so tests that do not care
                // about the preview need no script.
                if (answers.empty())
                    return preview_answer();
                // Copied before erase(), which would leave a reference to the front element
                // pointing at the wrong value or at none.
                json next = answers.front();
                answers.erase(answers.begin());
                return next;
            },
            .request = [this](std::string_view name, json params) -> Result<json> {
                EXPECT_EQ(name, "template.connector.acceptance.commit");
                // Recorded before the scripted reply goes out, so a commit that is then turned
                // down is still counted.
                commits.push_back(params);
                return commit_answer;
            },
        };
        return accept_template_connector_packages_for(file_io::default_fs(), channel, m_dir, confirmed, only);
    }

    fs::path m_dir;
    std::vector<json> answers;
    std::vector<std::string> previews;
    std::vector<json> commits;
    json commit_answer { { "ok", true }, { "accepted", true } };
};

TEST_F(ConnectorConsent, a_template_without_dependencies_sends_nothing)
{
    // No manifest was written here, so success comes from the missing file and not from an empty
    // list.
    EXPECT_TRUE(accept(false));
    EXPECT_TRUE(previews.empty());
}

TEST_F(ConnectorConsent, accepted_or_riskless_connectors_are_previewed_never_committed)
{
    connectors({ "dep_connector_a", "dep_connector_b" });
    answers = { needing("acceptExecutableCode"), preview_answer() };
    // The first connector carries a risk but was accepted earlier, the second carries none.
    // Neither needs consent, so the call passes without the flag.
    answers[0]["accepted"] = true;
    EXPECT_TRUE(accept(false));
    EXPECT_EQ(previews.size(), 2u);
    EXPECT_TRUE(commits.empty());
}

TEST_F(ConnectorConsent, consent_needed_without_the_flag_previews_all_then_refuses)
{
    connectors({ "dep_connector_a", "dep_connector_b" });
    answers = { needing("acceptInsecureHttp"), preview_answer() };
    EXPECT_EQ(accept(false).error(), CONNECTOR_CONFIRMATION_REQUIRED);
    // The first connector already needs consent, yet the second is previewed too: the refusal
    // falls only after all answers are in.
    EXPECT_EQ(previews, (std::vector<std::string> { "package.orvex-connector " + DIGEST, "package.orvex-connector " + DIGEST }));
    EXPECT_TRUE(commits.empty());
}

TEST_F(ConnectorConsent, with_the_flag_one_commit_carries_the_plan_and_the_booleans)
{
    connectors({ "dep_connector_a", "dep_connector_b" });
    answers = { preview_answer(), needing("acceptUnverifiedPublisher") };
    // Only the second answer gets this plan, so finding "plan_b" in the single commit shows that
    // plan and preview were paired by the right index.
    answers[1]["acceptancePlanId"] = "plan_b";
    ASSERT_TRUE(accept(true));
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0]["acceptancePlanId"], "plan_b");
    EXPECT_EQ(commits[0]["consent"],
        json({ { "acceptExecutableCode", false }, { "acceptInsecureHttp", false }, { "acceptUnverifiedPublisher", true } }));
    EXPECT_EQ(commits[0]["expectedPackageDigest"], DIGEST);
    EXPECT_TRUE(commits[0]["sourceFileRef"].get<std::string>().starts_with("sfr_"));
    // Position 0 of the dump is the opening brace, so 1 means that acceptancePlanId is the first
    // key; the json type sorts its keys by name.
    EXPECT_EQ(commits[0].dump().find("\"acceptancePlanId\""), 1u);
    // The text "true" in place of the boolean must not pass as an acceptance.
    commit_answer = { { "ok", true }, { "accepted", "true" } };
    answers = { preview_answer(), needing("acceptUnverifiedPublisher") };
    EXPECT_EQ(accept(true).error(), CONNECTOR_CONFIRMATION_FAILED);
}

// Each case spoils one field of an otherwise good answer. The packageDigest cases cover a prefix
// that is already there, a number and a different hex value.
TEST_F(ConnectorConsent, preview_answers_are_read_in_order)
{
    connectors({ "dep_connector_a" });
    json missing_http = preview_answer();
    missing_http["requiredConsent"].erase("acceptInsecureHttp");
    json text_http = preview_answer();
    text_http["requiredConsent"]["acceptInsecureHttp"] = "false";
    json no_accepted = preview_answer();
    no_accepted.erase("accepted");
    json no_plan = preview_answer();
    no_plan.erase("acceptancePlanId");
    struct Case {
        json answer;
        std::string_view error;
    } const cases[] = {
        { preview_answer({ { "ok", "true" } }), CONNECTOR_CONFIRMATION_FAILED },
        { preview_answer({ { "packageDigest", DIGEST } }), DIGEST_MISMATCH },
        { preview_answer({ { "packageDigest", 5 } }), DIGEST_MISMATCH },
        { preview_answer({ { "packageDigest", std::string(64, 'd') } }), DIGEST_MISMATCH },
        { no_plan, CONNECTOR_VERIFY_FAILED },
        { missing_http, CONNECTOR_VERIFY_FAILED },
        { text_http, CONNECTOR_VERIFY_FAILED },
        { no_accepted, CONNECTOR_VERIFY_FAILED },
    };
    for (auto const& c : cases) {
        answers = { c.answer };
        // Confirmed is true, so a missing consent cannot be the cause of the error; it has to come
        // from reading the answer.
        EXPECT_EQ(accept(true).error(), c.error) << c.answer.dump();
    }
}

TEST_F(ConnectorConsent, the_filter_and_the_ids_are_checked)
{
    connectors({ "dep_connector_a" }, json::array({ { { "id", "dep_skill_s" }, { "kind", "skill" }, { "display_name", "S" } } }));
    // The id exists in the manifest but belongs to a skill, and the filter accepts connectors
    // only.
    EXPECT_EQ(accept(true, "dep_skill_s").error(), MANIFEST_INVALID);
    EXPECT_TRUE(accept(true, "dep_connector_a"));
    // The dot makes the id invalid although its package file exists, and the error is about the
    // path, not the manifest.
    connectors({ "dep_connector_a.b" });
    EXPECT_EQ(accept(true).error(), PATH_INVALID);
}

TEST_F(ConnectorConsent, a_company_switch_stops_before_the_next_request)
{
    connectors({ "dep_connector_a", "dep_connector_b" });
    // The identity changes inside the first preview. Its answer is still read, and the guard check
    // at the start of the second round then stops the loop. The request function stays empty
    // because no commit may be reached; calling it would throw.
    ConnectorAcceptanceChannel channel {
        .preview = [&](auto const&, std::string_view) -> Result<json> {
            mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-2");
            previews.push_back("one");
            return preview_answer();
        },
        .request = {},
    };
    EXPECT_EQ(accept_template_connector_packages_for(file_io::default_fs(), channel, m_dir, true, std::nullopt).error(),
        IDENTITY_CHANGED);
    // Two connectors are in the manifest, so a count of one proves that the second was never asked
    // about.
    EXPECT_EQ(previews.size(), 1u);
}

} // namespace acceptance_test
