/*
 * Checks the plan, planning, question and permission frame builders against a table of calls and
 * outcomes. A row expects either a command name with its params or an exact refusal message, and
 * the test at the end passes all rows to expect_rows. The rows mix builders that return plain
 * JSON, such as the planning switch, with ones that return a FrameResult, so sends has to accept
 * both.
 */
#include "gateway/client/responses.h"

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace frame_table {

using namespace gateway_client;

// The aliases keep the plan entries and attachment lists in the calls short. Each of the four page
// decisions has a row of its own, so a change to the permission mapping has to be matched here.
std::vector<Row> response_rows()
{
    using Texts = std::vector<std::string>;
    using Values = std::vector<nlohmann::json>;
    // An owned copy for the closures to capture by value; the rows leave this function, so they
    // must not refer to its locals.
    auto const id = std::string(COMMAND_ID);
    // Typed as an optional JSON value because it stands for absent answers, questions and
    // attachment answers. Absent texts, plan entries and attachment lists are written as
    // std::nullopt instead.
    auto const none = std::optional<nlohmann::json>();
    return {
        sends("plan approved, entries trimmed in order",
            [=] { return build_plan_respond_frame(" p-1 ", true, " edited ", Texts { " b ", "", "\u3000", "a" }, id); },
            "plan.respond", R"({"approved":true,"editedPlan":"edited","requestId":"p-1","userPlan":["b","a"]})"),
        sends("plan rejected, only blank entries",
            [=] { return build_plan_respond_frame("p", false, "  ", Texts { " ", "" }, id); }, "plan.respond",
            R"({"approved":false,"requestId":"p"})"),
        refuses("plan without a request id", [=] { return build_plan_respond_frame(" ", true, std::nullopt, std::nullopt, id); },
            "plan.respond requestId must be a non-empty string"),

        sends("planning on", [=] { return build_planning_set_frame(" s ", true, id); }, "planning.set",
            R"({"enabled":true,"sessionId":"s"})"),
        sends("planning off, blank session", [=] { return build_planning_set_frame(" ", false, id); }, "planning.set",
            R"({"enabled":false})"),

        sends("question answer with everything",
            [=] {
                // Three attachments go in and two come out. The text "skip" is not an object and
                // is dropped, yet the empty object after it is named "attachment-3": the number
                // follows the position in the input, not among the survivors. The first
                // attachment's content moves into inlineText and its kind is "text", while the
                // empty one gets kind "file". The answer text keeps its outer blanks, but the
                // request, session and turn ids are trimmed.
                return build_question_respond_frame(" q-1 ", " 答案 ", J(R"({"a":["x"]})"), J(R"([{"id":1}])"),
                    Values { J(R"({"name":"n.txt","content":"c"})"), J(R"("skip")"), J("{}") }, J(R"({"k":"v"})"),
                    " s ", " t ", id);
            },
            "question.respond",
            R"({"answerText":" 答案 ","answers":{"a":["x"]},"attachmentAnswers":{"k":"v"},)"
            R"("attachments":[{"inlineText":{"text":"c"},"kind":"text","name":"n.txt","source":"composer"},)"
            R"({"kind":"file","name":"attachment-3","source":"composer"}],"questions":[{"id":1}],"requestId":"q-1",)"
            R"("sessionId":"s","turnId":"t"})"),
        sends("question answer with nothing optional",
            [=] { return build_question_respond_frame("q", "", none, J("null"), std::nullopt, none, "", std::nullopt, id); },
            "question.respond", R"({"answerText":"","requestId":"q"})"),
        sends("only non-object attachments, empty or non-container answers dropped",
            [=] { return build_question_respond_frame("q", "a", J("false"), none, Values { J("1") }, J("{}"), std::nullopt, std::nullopt, id); },
            "question.respond", R"({"answerText":"a","answers":false,"requestId":"q"})"),
        sends("attachment answers as a non-empty array",
            [=] { return build_question_respond_frame("q", "a", none, none, std::nullopt, J(R"([0])"), std::nullopt, std::nullopt, id); },
            "question.respond", R"({"answerText":"a","attachmentAnswers":[0],"requestId":"q"})"),
        sends("attachment answers as text dropped",
            [=] { return build_question_respond_frame("q", "a", none, none, std::nullopt, J(R"("x")"), std::nullopt, std::nullopt, id); },
            "question.respond", R"({"answerText":"a","requestId":"q"})"),
        refuses("question without a request id",
            [=] { return build_question_respond_frame(std::nullopt, "a", none, none, std::nullopt, none, std::nullopt, std::nullopt, id); },
            "question.respond requestId must be a non-empty string"),

        sends("permission deny", [=] { return build_permission_respond_frame("r", "deny", std::nullopt, id); },
            "permission.respond", R"({"decision":"deny","requestId":"r","scope":"once"})"),
        sends("permission allow", [=] { return build_permission_respond_frame("r", "allow", std::nullopt, id); },
            "permission.respond", R"({"decision":"allow","requestId":"r","scope":"once"})"),
        sends("permission always", [=] { return build_permission_respond_frame("r", "always", std::nullopt, id); },
            "permission.respond", R"({"decision":"allow","requestId":"r","scope":"always"})"),
        sends("permission for the session, traced, request id as received",
            [=] { return build_permission_respond_frame(" r ", "allow_session", " tr ", id); }, "permission.respond",
            R"({"decision":"allow","requestId":" r ","scope":"session"})", "tr"),
        sends("empty request id is sent", [=] { return build_permission_respond_frame("", "deny", " ", id); },
            "permission.respond", R"({"decision":"deny","requestId":"","scope":"once"})"),
        refuses("permission decision in capitals",
            [=] { return build_permission_respond_frame("r", "ALLOW_SESSION", std::nullopt, id); },
            "Invalid permission decision: ALLOW_SESSION"),
        refuses("permission decision with a trailing blank",
            [=] { return build_permission_respond_frame("r", "allow_session ", std::nullopt, id); },
            "Invalid permission decision: allow_session "),

        sends("permission mode default", [=] { return build_permission_mode_set_frame("default", id); },
            "permission.mode.set", R"({"mode":"default"})"),
        sends("permission mode full access", [=] { return build_permission_mode_set_frame("full_access", id); },
            "permission.mode.set", R"({"mode":"full_access"})"),
        refuses("permission mode with a trailing blank", [=] { return build_permission_mode_set_frame("default ", id); },
            "permission mode must be default or full_access"),
        refuses("permission mode in capitals", [=] { return build_permission_mode_set_frame("FULL_ACCESS", id); },
            "permission mode must be default or full_access"),
    };
}

namespace {

TEST(ResponseFrames, follow_their_table)
{
    // Runs the whole table, so the refusals are compared word for word along with the frames;
    // rewording a message in a builder means changing its row too.
    expect_rows(response_rows());
}

} // namespace

} // namespace frame_table
