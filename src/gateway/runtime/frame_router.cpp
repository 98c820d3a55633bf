/*
 * Takes what a Gateway process writes on stdout and delivers each frame to the one or more places
 * that want it: a subsystem's handler, the table where a command waits for its reply, the
 * observed-event log, or the page. A line is first reduced to its head, and the Frame wrapped
 * around it builds the JSON value only when some step asks for it, so a streamed piece can reach
 * the page as plain text. The steps run in a fixed order (control frames, connector verification,
 * replies, lifecycle, errors, then the plain event), and the first step that consumes a frame ends
 * its route. Some reply steps resolve a waiter without consuming, so the same frame also goes on
 * to the page.
 */
#include "gateway/runtime/frame_router.h"

#include "base/bounded_json.h"
#include "base/string_utils.h"
#include "gateway/client/envelope.h"
#include "gateway/runtime/error_message.h"
#include "gateway/runtime/frame_head.h"
#include "gateway/runtime/frame_reply.h"
#include "gateway/runtime/json_members.h"
#include "gateway/runtime/observed_events.h"
#include "gateway/runtime/pending_tables.h"
#include "logging/log.h"

#include <array>
#include <exception>
#include <utility>

namespace gateway_runtime {

namespace {

using nlohmann::json;
using send_acceptance::AcceptanceOutcome;
using send_acceptance::GatewaySendFailure;

// The count 5 is also in the signature of has_any_prefix, so a longer list means changing both.
constexpr std::array<std::string_view, 5> MANAGED_SKILL_PREFIXES = { "cmd_desktop_agent_", "cmd_desktop_steer_",
    "cmd_desktop_hook_", "cmd_desktop_managed_skill_", "cmd_desktop_scheduled_task_" };

bool has_any_prefix(std::string_view command_id, std::array<std::string_view, 5> const& prefixes)
{
    for (auto prefix : prefixes) {
        if (command_id.starts_with(prefix))
            return true;
    }
    return false;
}

// False too when the state holds no pid at all, so a frame then counts as coming from a process
// that is not current.
bool from_current_process(GatewayRuntimeState const& state, std::uint32_t pid)
{
    auto const current = state.snapshot().pid;
    return current && *current == pid;
}

// A frame on its way: its head, and the value, parsed from the text only
// when a step needs more than the head.
class Frame {
public:
    Frame(FrameHead head, std::string_view text)
        : m_head(std::move(head))
        , m_text(text)
    {
    }
    // Members are initialised in the order they are declared, not the order written here: m_head
    // must stay declared before m_value, because the head is read from value before value is moved
    // away.
    Frame(json value, std::string_view text)
        : m_head(frame_head_of(value))
        , m_text(text)
        , m_value(std::move(value))
    {
    }

    FrameHead const& head() const { return m_head; }
    std::string_view text() const { return m_text; }

    // Parses at most once and returns a mutable reference, so the last step of a route can move
    // the value into its event. Nothing may read the value after that move.
    json& value()
    {
        if (!m_value) {
            // The text was checked when the head was read: only allocation
            // can fail here.
            auto parsed = base::parse_bounded_json(m_text);
            // A failed parse is kept as JSON null, so later calls return that null and do not
            // parse again.
            m_value = parsed ? std::move(*parsed) : json();
        }
        return *m_value;
    }

private:
    FrameHead m_head;
    // A view, not a copy: the line must outlive the Frame, since value() may parse it late in the
    // route.
    std::string_view m_text;
    std::optional<json> m_value;
};

// Without a registered handler the frame is not even parsed. Callers still treat it as consumed,
// so it does not reach the page instead.
void hand_to(GatewayRuntimeState& state, FrameConsumer consumer, std::uint32_t pid, Frame& frame)
{
    if (auto handler = state.frame_consumers().get(consumer))
        handler(pid, frame.value());
}

// The parser quotes what it choked on, which need not be UTF-8.
void report_stdout_failure(GatewayRuntimeState& state, std::uint32_t pid, std::string_view raw_text)
{
    // Converted before anything else uses it, because nlohmann::json throws by default when it
    // serialises a string that is not UTF-8, and this text ends up in the event below.
    auto text = string_utils::lossy_utf8(raw_text);
    logging::log_with_level(logging::NativeLevel::Warn, "gateway-runtime", "gateway.warn", text);
    state.mark_runtime_error(text);
    emit_gateway_event(state, "gateway:failed", json { { "error", std::move(text) }, { "pid", pid }, { "status", "failed" } });
}

// The payload {"frame": <the line as read>, "pid": N}: the line parsed as
// JSON, so it is valid JSON (and UTF-8) as it stands.
void emit_gateway_frame_text(GatewayRuntimeState const& state, std::uint32_t pid, std::string_view text)
{
    // For pid 42 the line {"type":"event"} becomes {"frame":{"type":"event"},"pid":42}. The
    // reserve below adds up to 9 + 16 + 7 + 2 + 1 = 35 bytes, the last one for the closing brace.
    static constexpr std::string_view HEAD = "{\"frame\":";
    static constexpr std::string_view PID = ",\"pid\":";
    auto const number = std::to_string(pid);
    std::string payload;
    payload.reserve(HEAD.size() + text.size() + PID.size() + number.size() + 1);
    payload.append(HEAD).append(text).append(PID).append(number).push_back('}');
    // A failed send is only logged: the runtime is not marked as failed and the frame is not sent
    // again.
    if (auto sent = state.encoded_event_sink()("gateway:frame", std::move(payload)); !sent) {
        logging::log_with_level(logging::NativeLevel::Warn, "gateway-runtime", "gateway.warn",
            "failed to emit gateway:frame: " + sent.error());
    }
}

// Control frames of the template subsystems; true when consumed.
bool route_control_frame(GatewayRuntimeState& state, std::uint32_t pid, Frame& frame, std::string const& name)
{
    if (name == "template.connector.check.updated") {
        if (from_current_process(state, pid))
            hand_to(state, FrameConsumer::ConnectorCheckUpdated, pid, frame);
        // Returned outside the pid check, so a frame from a process that is no longer current is
        // dropped here and does not travel on to the page.
        return true;
    }
    if (name == "template.execution.request" || name == "template.execution.cancel") {
        // Only the Gateway that is current may start or stop work here.
        if (from_current_process(state, pid)) {
            hand_to(state,
                name == "template.execution.request" ? FrameConsumer::ExecutionRequest : FrameConsumer::ExecutionCancel,
                pid, frame);
        }
        return true;
    }
    if (name == "template.maintenance.result") {
        hand_to(state, FrameConsumer::MaintenanceResult, pid, frame);
        return true;
    }
    // A control frame with any other name continues through the later steps of route_frame.
    return false;
}

// The closure holds only a view of fallback, so the text must outlive it; the callers here pass
// string literals.
auto text_failure(std::string_view fallback)
{
    return [fallback](json const& error) { return error_message(error, fallback); };
}

// Failures become ordinary values with status "error", so the waiter gets a JSON object to read in
// place of an error. Only a frame that is neither result nor error gives nothing.
std::optional<json> attachment_parse_reply(json const& frame, std::string_view type)
{
    if (type != "result" && type != "error")
        return std::nullopt;
    if (type == "result" && payload_ok(frame)) {
        // payload_ok has just been true, which proves that payload is an object, so the
        // dereference cannot meet null.
        if (auto const* data = member(*object_member(frame, "payload"), "data"))
            return *data;
        return json { { "status", "error" }, { "parseStatus", "error" },
            { "parseError", "Gateway attachment.parse returned an empty result" },
            { "parseErrorCode", "gateway.attachment.empty_result" } };
    }
    auto const& error = reply_error(frame, type);
    // Message and code fall back separately: an error that carries only a code keeps it and gets
    // the stock message.
    auto const* message = text_member(error, "message");
    auto const* code = text_member(error, "code");
    return json { { "status", "error" }, { "parseStatus", "error" },
        { "parseError", message ? *message : "Gateway attachment.parse failed" },
        { "parseErrorCode", code ? *code : "gateway.attachment.failed" } };
}

// Unlike frame_reply, this does not look at payload.ok: a result's data is passed on as it is, and
// a result without data becomes {"ok": false}. Three named events count as replies too, provided
// they carry data.
std::optional<json> runtime_deps_reply(json const& frame, std::string_view type)
{
    auto const* payload = object_member(frame, "payload");
    auto const* data = payload ? member(*payload, "data") : nullptr;
    if (type == "result")
        return data ? *data : json { { "ok", false } };
    if (type == "event") {
        auto const* name = payload ? text_member(*payload, "name") : nullptr;
        if (data && name
            && (*name == "runtime.deps.status" || *name == "runtime.deps.result" || *name == "runtime.deps.gc_result"))
            return *data;
        return std::nullopt;
    }
    if (type == "error") {
        if (auto const* error = member(frame, "error"))
            return json { { "ok", false }, { "error", *error } };
        return json { { "ok", false },
            { "error",
                { { "code", "gateway.runtime_deps.failed" }, { "message", "Gateway runtime deps command failed" } } } };
    }
    return std::nullopt;
}

std::optional<AcceptanceOutcome> acceptance_outcome(Frame& frame_text, std::string_view type)
{
    // Decided from the head alone, before value() is called, so streamed events that carry a
    // command id are not parsed just to learn that they settle nothing.
    if (type != "result" && type != "error" && (type != "event" || frame_text.head().event_name != "session.status"))
        return std::nullopt;
    auto const& frame = frame_text.value();
    if (type == "result" && payload_ok(frame))
        return AcceptanceOutcome {};
    // A result gets here only when payload.ok is not true, so it fails in the same way as an error
    // frame.
    if (type == "result" || type == "error") {
        auto const& error = reply_error(frame, type);
        auto const* code = text_member(error, "code");
        auto const* message = text_member(error, "message");
        return std::unexpected(GatewaySendFailure::terminal(code ? *code : "runtime-gateway.send.command_failed",
            message ? *message : "Runtime Gateway rejected the send command."));
    }
    if (type == "event") {
        auto const* payload = object_member(frame, "payload");
        auto const* name = payload ? text_member(*payload, "name") : nullptr;
        auto const* data = payload ? member(*payload, "data") : nullptr;
        auto const* status = data ? text_member(*data, "status") : nullptr;
        // Any other status gives no outcome, and the command goes on waiting.
        if (name && *name == "session.status" && status && *status == "accepted")
            return AcceptanceOutcome {};
    }
    return std::nullopt;
}

// Replies to waiting commands; true when the frame is consumed.
bool route_reply(GatewayRuntimeState& state, Frame& frame_text, std::string_view type, std::string const& command_id)
{
    using namespace command_state;
    // Called only inside a branch whose id or type has matched, which keeps frames of no interest
    // unparsed.
    auto frame = [&frame_text]() -> json const& { return frame_text.value(); };

    // Families whose replies are the waiter's alone.
    if (is_session_display_command_id(command_id)) {
        resolve_gateway_session_response(frame());
        return true;
    }
    if (gateway_client::is_mcp_editable_command_id(command_id)) {
        if (auto reply = frame_reply<std::string>(frame(), type, text_failure("Gateway MCP editable config command failed")))
            PENDING_MCP_EDITABLE_RESPONSE.resolve(command_id, std::move(*reply));
        // Consumed even when frame_reply gave nothing, so an event with such an id stops here
        // without resolving the waiter.
        return true;
    }
    // The type is part of the condition: results and errors end here, while events of the same
    // command go on towards the page.
    if (has_any_prefix(command_id, MANAGED_SKILL_PREFIXES) && (type == "result" || type == "error")) {
        if (auto reply = frame_reply<std::string>(frame(), type, managed_skill_error_message))
            PENDING_MANAGED_SKILL_RESPONSE.resolve(command_id, std::move(*reply));
        return true;
    }

    // Replies that also reach the page.
    if (command_id.starts_with("cmd_desktop_config_get_")) {
        // The reply is a copy, so the frame stays whole for the later steps. A successful reply
        // without data gives the waiter an empty object.
        if (auto reply = frame_reply<std::string>(frame(), type, text_failure("Gateway config.get failed"), json::object()))
            PENDING_CONFIG_RESPONSE.resolve(command_id, std::move(*reply));
    }
    if (command_id.starts_with("cmd_desktop_attachment_parse_")) {
        if (auto reply = attachment_parse_reply(frame(), type))
            PENDING_ATTACHMENT_PARSE_RESPONSE.resolve(command_id, std::move(*reply));
    }
    if (command_id.starts_with("cmd_desktop_git_branches_")) {
        static json const NO_BRANCHES = { { "gitRoot", "" }, { "branches", json::array() } };
        if (auto reply = frame_reply<std::string>(frame(), type, text_failure("Gateway git.list_branches failed"), NO_BRANCHES))
            PENDING_GIT_BRANCHES_RESPONSE.resolve(command_id, std::move(*reply));
    }
    // Tried for every non-empty id that gets this far, including the families handled just above.
    if (!command_id.empty()) {
        if (auto outcome = acceptance_outcome(frame_text, type))
            state.send_acceptance_registry().resolve(command_id, std::move(*outcome));
    }
    if (command_id.starts_with("cmd_desktop_workspace_")) {
        if (auto reply = frame_reply<std::string>(frame(), type, text_failure("Gateway workspace command failed")))
            PENDING_WORKSPACE_RESPONSE.resolve(command_id, std::move(*reply));
    }
    if (is_session_command_id(command_id))
        resolve_gateway_session_response(frame());
    if (command_id.starts_with("cmd_desktop_runtime_deps_")) {
        if (auto reply = runtime_deps_reply(frame(), type))
            PENDING_RUNTIME_DEPS_RESPONSE.resolve(command_id, std::move(*reply));
    }
    return false;
}

void route_frame(GatewayRuntimeState& state, std::uint32_t pid, Frame& frame)
{
    auto const& head = frame.head();
    std::string_view const type = head.type;

    if (type == "control" && !head.name.empty() && route_control_frame(state, pid, frame, head.name))
        return;
    auto const& command_id = head.command_id;
    // Consumed whatever its type, so neither its results nor its errors reach the steps below.
    if (command_id.starts_with("cmd_template_connector_verify_")) {
        hand_to(state, FrameConsumer::ConnectorVerification, pid, frame);
        return;
    }
    if (route_reply(state, frame, type, command_id))
        return;

    // Logging does not consume the frame; it still goes to the page.
    if (type == "event" && is_observed_event(head.event_name))
        log_observed_event(pid, frame.value());

    if (type == "lifecycle") {
        auto const* payload = object_member(frame.value(), "payload");
        auto const* status = payload ? text_member(*payload, "status") : nullptr;
        // Only "closed" ends the route; other lifecycle frames go out as plain gateway:frame
        // events.
        if (status && *status == "closed") {
            state.mark_lifecycle_closed();
            emit_gateway_event(state, "gateway:exited",
                json { { "frame", std::move(frame.value()) }, { "pid", pid }, { "status", "closed" } });
            return;
        }
    }
    if (type == "error") {
        // Every error frame no waiter claimed, an ordinary command's included.
        auto const* error = member(frame.value(), "error");
        auto const* message = error ? text_member(*error, "message") : nullptr;
        // message points into the frame's value, so it has to be used before the move below. A
        // failed config.get error frame, for example, first resolves its waiter and then also
        // marks the runtime here.
        state.mark_runtime_error(message ? *message : "gateway error frame");
        emit_gateway_event(state, "gateway:failed",
            json { { "frame", std::move(frame.value()) }, { "pid", pid }, { "status", "failed" } });
        return;
    }
    // The text is sent as it was read. With no text or no encoded sink, the value is built if need
    // be and sent as JSON instead.
    if (!frame.text().empty() && state.encoded_event_sink()) {
        emit_gateway_frame_text(state, pid, frame.text());
        return;
    }
    emit_gateway_event(state, "gateway:frame", json { { "frame", std::move(frame.value()) }, { "pid", pid } });
}

} // namespace

// False only when the read succeeded but held no line. Failed reads, blank lines and invalid JSON
// all return true, after a report where there is something to report.
bool handle_gateway_stdout_line(GatewayRuntimeState& state, std::uint32_t pid, StdoutRead next)
{
    if (!next) {
        report_stdout_failure(state, pid, "Gateway stdout read failed after handshake: " + next.error());
        return true;
    }
    if (!*next)
        return false;
    // This refers into next, which lives until the function returns, so the view kept by the Frame
    // stays valid while the frame is routed.
    auto const& line = **next;
    // A frame starts with its brace: only another line can be blank.
    if (!line.starts_with('{') && string_utils::trim(line).empty())
        return true;
    if (auto head = read_frame_head(line)) {
        Frame frame(std::move(*head), line);
        route_frame(state, pid, frame);
        return true;
    }
    // Bounded depth: the router and the page copy and write frames recursively.
    auto frame = base::parse_bounded_json(line);
    // The head gave no reason for failing, so this second parse supplies the text of the report.
    if (!frame) {
        report_stdout_failure(state, pid, "Gateway stdout emitted invalid JSON after handshake: " + frame.error());
        return true;
    }
    emit_gateway_observed_frame(state, pid, std::move(*frame), line);
    return true;
}

// For a frame that is already parsed. A non-empty text must be the JSON of the same frame, because
// it may be sent to the page in place of the value.
void emit_gateway_observed_frame(GatewayRuntimeState& state, std::uint32_t pid, json frame, std::string_view text)
{
    Frame routed(std::move(frame), text);
    route_frame(state, pid, routed);
}

} // namespace gateway_runtime
