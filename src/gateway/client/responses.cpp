/*
 * Builds the frames that answer a plan, question or permission request and those that switch
 * planning and the permission mode. A builder with something to check does so before filling
 * params, and returns the message as an unexpected value if the check fails; otherwise it wraps
 * the params with build_gateway_command_frame. Only the permission answer passes a trace id on.
 * Optional input that is blank or empty leaves its key out.
 */
#include "gateway/client/responses.h"

#include "gateway/client/attachments.h"
#include "gateway/client/builder_support.h"

namespace gateway_client {

namespace {

// One row of the translation from the page's single word to the decision and scope pair that is
// sent.
struct PermissionAnswer {
    std::string_view page_decision;
    std::string_view decision;
    std::string_view scope;
};

// Three page words map to "allow" and differ only in scope: "always" becomes decision "allow" with
// scope "always".
constexpr PermissionAnswer PERMISSION_ANSWERS[] = {
    { "deny", "deny", "once" },
    { "allow", "allow", "once" },
    { "always", "allow", "always" },
    { "allow_session", "allow", "session" },
};

bool is_non_empty_container(nlohmann::json const& value)
{
    // The type test is needed because empty() is false for JSON strings, numbers and booleans, so
    // "x" would otherwise pass as non-empty.
    return (value.is_array() || value.is_object()) && !value.empty();
}

} // namespace

FrameResult build_plan_respond_frame(std::optional<std::string> const& request_id, bool approved,
    std::optional<std::string> const& edited_plan, std::optional<std::vector<std::string>> const& user_plan,
    std::string_view command_id)
{
    // The label becomes the start of the refusal message, so it names both command and field.
    auto id = normalize_required_string("plan.respond requestId", request_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto params = nlohmann::json::object();
    params["requestId"] = std::move(*id);
    params["approved"] = approved;
    insert_optional_string(params, "editedPlan", edited_plan);
    if (user_plan) {
        auto entries = support::trimmed_string_list(*user_plan);
        // Entries such as " " and "" all vanish in trimming; the key is then left out, just as
        // when no plan was given.
        if (!entries.empty())
            params["userPlan"] = std::move(entries);
    }
    return build_gateway_command_frame("plan.respond", std::move(params), std::nullopt, command_id);
}

// Returns plain JSON because nothing can be refused: a blank session id merely drops its key.
nlohmann::json build_planning_set_frame(std::optional<std::string> const& session_id, bool enabled,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    insert_optional_string(params, "sessionId", session_id);
    params["enabled"] = enabled;
    return build_gateway_command_frame("planning.set", std::move(params), std::nullopt, command_id);
}

FrameResult build_question_respond_frame(std::optional<std::string> const& request_id, std::string const& answer_text,
    std::optional<nlohmann::json> answers, std::optional<nlohmann::json> questions,
    std::optional<std::vector<nlohmann::json>> const& attachments, std::optional<nlohmann::json> attachment_answers,
    std::optional<std::string> const& session_id, std::optional<std::string> const& turn_id,
    std::string_view command_id)
{
    auto id = normalize_required_string("question.respond requestId", request_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto params = nlohmann::json::object();
    params["requestId"] = std::move(*id);
    params["answerText"] = answer_text;
    insert_optional_value(params, "answers", std::move(answers));
    insert_optional_value(params, "questions", std::move(questions));
    if (attachments) {
        auto normalized = normalize_gateway_attachments(*attachments);
        // Tested after normalising, since a list of non-objects can end up empty.
        if (!normalized.empty())
            params["attachments"] = nlohmann::json::array_t(std::move(normalized));
    }
    if (attachment_answers && is_non_empty_container(*attachment_answers))
        params["attachmentAnswers"] = std::move(*attachment_answers);
    insert_optional_string(params, "sessionId", session_id);
    insert_optional_string(params, "turnId", turn_id);
    return build_gateway_command_frame("question.respond", std::move(params), std::nullopt, command_id);
}

// Unlike the plan and question builders, this one sends the request id untrimmed and accepts an
// empty one.
FrameResult build_permission_respond_frame(std::string const& request_id, std::string const& decision,
    std::optional<std::string> const& trace_id, std::string_view command_id)
{
    for (auto const& answer : PERMISSION_ANSWERS) {
        // An exact match: "ALLOW_SESSION" and "allow_session " both fall through to the refusal.
        if (answer.page_decision != decision)
            continue;
        auto params = nlohmann::json::object();
        params["requestId"] = request_id;
        params["decision"] = answer.decision;
        params["scope"] = answer.scope;
        return build_gateway_command_frame("permission.respond", std::move(params), trace_id, command_id);
    }
    // Quotes the decision as received, so a trailing blank shows up in the message.
    return std::unexpected("Invalid permission decision: " + decision);
}

FrameResult build_permission_mode_set_frame(std::string const& mode, std::string_view command_id)
{
    // Runs before any params are built, and compares without trimming or case folding.
    if (mode != "default" && mode != "full_access")
        return std::unexpected(std::string("permission mode must be default or full_access"));
    auto params = nlohmann::json::object();
    params["mode"] = mode;
    return build_gateway_command_frame("permission.mode.set", std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
