/*
 * Drives the command dispatcher from the page's text to the reply, and pins the exact wording of
 * its rejections. Most tests send a command name and raw JSON through testing::call, against one
 * table and one set of states that are built on first use and shared from then on. The later ones
 * call read_call_payload and read_command_inputs themselves, so they see the typed values or the
 * error before a body runs. Together they fix an order: the name is looked up first, then states
 * are resolved, then arguments are read, and the body comes last.
 */
#include "app/dispatch/argument_reader.h"

#include <cctype>
#include <regex>
#include <tuple>

#include <gtest/gtest.h>

#include "shell_handle/app_handle.h"
#include "app/dispatch/state_types.h"
#include "app/dispatch/test_support.h"
#include "gateway/runtime/state.h"
#include "screenshot_capture/screenshot_capture_manager.h"

namespace app {
namespace {

// Answers the shadow refresh with success and inherits the rest. all_states creates an instance,
// so a new pure virtual function in AppHandle needs an override here before this compiles.
struct NoWindows : AppHandle {
    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }
};

// Every state a command can declare, as stand-ins: the reader only checks
// that one is registered.
ManagedStates& all_states()
{
    // Built once, on first use, and held by a pointer that is not deleted, so no destructor of a
    // state runs at process exit. The tests share these objects, so anything a body changes in one
    // stays changed for the tests after it.
    static ManagedStates* const STATES = [] {
        auto* states = new ManagedStates;
        // An int stands under each of these keys whatever type the bodies expect. A call carries
        // its states as shared_ptr<void>, where the type can no longer be checked, so a case must
        // be answered before its body uses one of these four.
        for (StateKey key : { states::RENDERER_FS_ACCESS, states::TEMPLATE_BROKER, states::TEMPLATE_UPLOADS,
                 states::KNOWLEDGE_UPLOADS })
            states->manage(key, std::make_shared<int>(0));
        // The screenshot bodies are built and use it: no session.
        states->manage(std::make_shared<screenshot_capture::ScreenshotCaptureManager>());
        // The chat and session bodies are built and use it: a Gateway that
        // never started.
        states->manage(std::make_shared<gateway_runtime::GatewayRuntimeState>());
        // AppHandle is named explicitly because deduction would give NoWindows. CommandCall::app
        // casts the stored void pointer straight back to AppHandle*, so the pointer must have been
        // an AppHandle* when its type was erased.
        states->manage<AppHandle>(std::make_shared<NoWindows>());
        return states;
    }();
    return *STATES;
}

const CommandTable& table()
{
    // Specs found in this table are kept by pointer in each CommandCall, so the table has to
    // outlive the calls. A function-local static does that and builds the table a single time.
    static const CommandTable TABLE = build_command_table();
    return TABLE;
}

// The page takes a rejection of this shape as "the native command is missing".
bool looks_like_missing_command(const std::string& text)
{
    // Matches anywhere in the text and in any letter case.
    static const std::regex UNKNOWN("unknown command", std::regex::icase);
    // Needs the word "command", then a single name between spaces, then "not found" or "does not
    // exist". "command nemora_current_user not found" matches, with both .* parts empty. "command
    // send_message missing required key message" has the word and the name but neither ending, so
    // it does not.
    static const std::regex NOT_FOUND(
        R"(\bcommand\b.*\s[A-Za-z0-9_:.\-]+\s.*\b(not found|does not exist)\b)", std::regex::icase);
    return std::regex_search(text, UNKNOWN) || std::regex_search(text, NOT_FOUND);
}

// One rejected call: the name and the raw argument text exactly as sent, and the whole rejection
// text, not a part of it.
struct BadCall {
    std::string command;
    std::string args;
    std::string rejection;
};

// GoogleTest finds this through the namespace of BadCall, so the two must stay together. The cut
// at 80 characters keeps failure output readable, since one case below carries 20000 brackets.
void PrintTo(const BadCall& bad, std::ostream* out) { *out << bad.command << " " << bad.args.substr(0, 80); }

// GoogleTest wants parameter names that are unique and made of letters, digits and underscores.
// Many cases share a command, so the index comes first: "Ping" at index 0 becomes "0_Ping" and
// "ping " at index 1 becomes "1_ping_".
std::string case_name(const ::testing::TestParamInfo<BadCall>& info)
{
    std::string name = std::to_string(info.index) + "_";
    // The cast to unsigned char matters because isalnum is undefined for negative values, which a
    // plain char may hold.
    for (char c : info.param.command.substr(0, 40))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class RejectedCalls : public ::testing::TestWithParam<BadCall> { };

// The reply must be a bare JSON string equal to the expected text. A rejection that comes as an
// object with a code and a message fails here, even if the message is the same; such replies are
// compared in the test of accepted arguments below.
TEST_P(RejectedCalls, are_rejected_with_the_exact_text)
{
    const BadCall& bad = GetParam();
    auto reply = testing::call(table(), all_states(), bad.command, bad.args);
    // Stops here when the call was accepted, and prints the answer it gave, since comparing that
    // answer with a rejection text would say nothing more.
    ASSERT_FALSE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, nlohmann::json(bad.rejection));
}

// Names match exactly: letter case, a trailing space and a missing letter each make a name
// unknown. Numeric limits are tried one step outside: 4294967296 is 2^32, one above the u32 range,
// and 9223372036854775808 is 2^63, one above i64. 10.0 and 1e3 are whole numbers but are written
// as floating point, so an integer argument refuses them. Records may come as an object or as an
// array in field order, and either form has its own text for a missing part. The last case reads
// without error and is turned down by the body.
INSTANTIATE_TEST_SUITE_P(Dispatcher, RejectedCalls,
    ::testing::Values(
        BadCall { "Ping", "{}", "command Ping not found" },
        BadCall { "ping ", "{}", "command ping  not found" },
        BadCall { "pin", "{}", "command pin not found" },
        BadCall { std::string(54, 'a'), "{}", "command " + std::string(54, 'a') + " not found" },
        BadCall { "send_message", R"({"mode":"chat","attachments":[]})",
            "invalid args `message` for command `send_message`: command send_message missing required key message" },
        BadCall { "send_message", R"({"message":42,"mode":"chat","attachments":[]})",
            "invalid args `message` for command `send_message`: invalid type: integer `42`, expected a string" },
        BadCall { "send_message", R"({"message":"hi","mode":"chat"})",
            "invalid args `attachments` for command `send_message`: command send_message missing required key attachments" },
        BadCall { "load_session", R"({"sessionId":"s","limit":4294967296})",
            "invalid args `limit` for command `load_session`: invalid value: integer `4294967296`, expected u32" },
        BadCall { "load_session", R"({"sessionId":"s","limit":-1})",
            "invalid args `limit` for command `load_session`: invalid value: integer `-1`, expected u32" },
        BadCall { "load_session", R"({"sessionId":"s","limit":10.0})",
            "invalid args `limit` for command `load_session`: invalid type: floating point `10.0`, expected u32" },
        BadCall { "load_session", R"({"sessionId":"s","limit":1e3})",
            "invalid args `limit` for command `load_session`: invalid type: floating point `1000.0`, expected u32" },
        BadCall { "load_session", R"({"sessionId":"s","limit":"10"})",
            "invalid args `limit` for command `load_session`: invalid type: string \"10\", expected u32" },
        BadCall { "set_config_batch", R"({"config":null})",
            "invalid args `config` for command `set_config_batch`: invalid type: null, expected a map" },
        BadCall { "set_config_snapshot", R"({"config":[]})",
            "invalid args `config` for command `set_config_snapshot`: invalid type: sequence, expected a map" },
        BadCall { "update_session", R"({"sessionId":"s"})",
            "invalid args `updates` for command `update_session`: command update_session missing required key updates" },
        BadCall { "renderer_fs_read_file_range", R"({"path":"/tmp/x","offset":-5,"length":1})",
            "invalid args `offset` for command `renderer_fs_read_file_range`: invalid value: integer `-5`, expected u64" },
        BadCall { "revert_to_message", R"({"sessionId":"s","messageIndex":-1})",
            "invalid args `messageIndex` for command `revert_to_message`: invalid value: integer `-1`, expected u32" },
        BadCall { "nemora_talvo_connector_update_from_export_ref",
            R"({"token":"t","exportFileRef":"r","resourceId":"i","baseLiveVersionId":"v","expectedResourceRevision":9223372036854775808,"title":"x"})",
            "invalid args `expectedResourceRevision` for command `nemora_talvo_connector_update_from_export_ref`: "
            "invalid value: integer `9223372036854775808`, expected i64" },
        BadCall { "finish_screenshot_capture", R"({"selection":{"x":1,"y":2,"width":3},"action":"copy"})",
            "invalid args `selection` for command `finish_screenshot_capture`: missing field `height`" },
        BadCall { "finish_screenshot_capture", R"({"selection":[1,2,3],"action":"copy"})",
            "invalid args `selection` for command `finish_screenshot_capture`: invalid length 3, expected struct "
            "screenshot_capture::ScreenshotSelection with 4 elements" },
        BadCall { "finish_screenshot_capture", R"({"selection":{"x":1,"y":2,"width":3,"height":"4"},"action":"copy"})",
            "invalid args `selection` for command `finish_screenshot_capture`: invalid type: string \"4\", expected f64" },
        BadCall { "finish_screenshot_capture", R"({"selection":{"x":1,"y":2,"x":3,"width":3,"height":4},"action":"copy"})",
            "invalid args `selection` for command `finish_screenshot_capture`: duplicate field `x`" },
        BadCall { "finish_screenshot_capture", R"({"selection":[0,0,1,1],"action":"Copy"})",
            "invalid args `action` for command `finish_screenshot_capture`: unknown variant \"Copy\", expected `copy` or "
            "`confirm`" },
        BadCall { "knowledge_oss_upload_part", R"({"signedUrl":"u","method":"PUT","binaryBody":[]})",
            "invalid args `headers` for command `knowledge_oss_upload_part`: command knowledge_oss_upload_part missing "
            "required key headers" },
        BadCall { "knowledge_oss_upload_part", R"({"signedUrl":"u","method":"PUT","headers":{"a":1},"binaryBody":[]})",
            "invalid args `headers` for command `knowledge_oss_upload_part`: invalid type: integer `1`, expected a string" },
        BadCall { "select_workspace_folders", R"({"folders":[],"profession":null})",
            "invalid args `maxResults` for command `select_workspace_folders`: command select_workspace_folders missing "
            "required key maxResults" },
        BadCall { "nemora_talvo_template_chunk", R"({"token":"t","path":"p","bytes":"AAAA"})",
            "invalid args `bytes` for command `nemora_talvo_template_chunk`: invalid type: string \"AAAA\", expected a "
            "sequence" },
        BadCall { "nemora_talvo_template_chunk", R"({"token":"t","path":"p","bytes":[1,256]})",
            "invalid args `bytes` for command `nemora_talvo_template_chunk`: invalid value: integer `256`, expected u8" },
        BadCall { "template_commit_update", R"({"path":"p","expected":"e","content":"c","dependencies":[["a"]]})",
            "invalid args `dependencies` for command `template_commit_update`: invalid length 1, expected a tuple of size 2" },
        BadCall { "append_log", R"({"entry":["info","page",null,"e",null,null,null,null,null,null,null,null,null,null]})",
            "invalid args `entry` for command `append_log`: invalid length 14, expected struct logging::LogInput with 15 "
            "elements" },
        BadCall { "append_log", R"({"entry":{"source":null,"event":"e"}})",
            "invalid args `entry` for command `append_log`: invalid type: null, expected a string" },
        BadCall { "append_logs", R"({"entries":[{"source":"page","event":"e"},{"source":"page"}]})",
            "invalid args `entries` for command `append_logs`: missing field `event`" },
        BadCall { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","dependencies":[],"extra":1}})",
            "invalid args `candidate` for command `template_package_broker_prepare_local_v2`: unknown field `extra`, expected "
            "one of `templateInstanceId`, `templateMarkdown`, `templateFilename`, `dependencies`, `attachments`" },
        BadCall { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","dependencies":[],"attachments":[{"path":"a","expectedSha256":null}]}})",
            "invalid args `candidate` for command `template_package_broker_prepare_local_v2`: missing field `sourcePath`" },
        BadCall { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","templateMarkdown":"n","dependencies":[]}})",
            "invalid args `candidate` for command `template_package_broker_prepare_local_v2`: duplicate field `templateMarkdown`" },
        BadCall { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","dependencies":[],"attachments":[{"path":"a","sourcePath":"s","extra":true}]}})",
            "invalid args `candidate` for command `template_package_broker_prepare_local_v2`: unknown field `extra`, expected one of `path`, `sourcePath`, `expectedSha256`" },
        BadCall { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","dependencies":[],"attachments":[{"path":"a","sourcePath":"s","path":"b"}]}})",
            "invalid args `candidate` for command `template_package_broker_prepare_local_v2`: duplicate field `path`" },
        BadCall { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","dependencies":[],"attachments":["a"]}})",
            "invalid args `candidate` for command `template_package_broker_prepare_local_v2`: invalid type: string \"a\", expected struct "
            "template_package_broker::TemplateCandidateAttachment" },
        BadCall { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","dependencies":null}})",
            "invalid args `candidate` for command `template_package_broker_prepare_local_v2`: invalid type: null, expected a sequence" },
        BadCall { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","dependencies":{}}})",
            "invalid args `candidate` for command `template_package_broker_prepare_local_v2`: invalid type: map, expected a sequence" },
        BadCall { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateMarkdown":"m","dependencies":[]}})",
            "invalid args `candidate` for command `template_package_broker_prepare_local_v2`: missing field `templateInstanceId`" },
        BadCall { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","dependencies":[],"templateFilename":7}})",
            "invalid args `candidate` for command `template_package_broker_prepare_local_v2`: invalid type: integer `7`, expected a string" },
        BadCall { "set_task_notification_badge", R"({"count":0})",
            "invalid args `tooltip` for command `set_task_notification_badge`: command set_task_notification_badge missing "
            "required key tooltip" },
        BadCall { "set_task_notification_badge", R"({"count":4294967296,"tooltip":""})",
            "invalid args `count` for command `set_task_notification_badge`: invalid value: integer `4294967296`, expected u32" },
        BadCall { "stop_process", R"({"pid":true})",
            "invalid args `pid` for command `stop_process`: invalid type: boolean `true`, expected u32" },
        BadCall { "stop_process", R"("pid")",
            "invalid args `pid` for command `stop_process`: invalid type: string \"pid\", expected a map" },
        BadCall { "stop_process", std::string(10000, '[') + std::string(10000, ']'),
            "invalid args `pid` for command `stop_process`: nesting deeper than 128 levels" },
        BadCall { "switch_model", R"({"model":"m"})", "local Gateway command channel is not ready" }),
    case_name);

// A body's own answer is the proof that reading succeeded, so the rows compare the reply's value
// and do not look at ok. The rows cover a null limit, an unknown top-level key that is ignored, -5
// for a signed revision, -3 and 4.5 as coordinates, and an attachment given as an array of three.
TEST(Dispatcher, accepts_what_the_readers_allow)
{
    // Reading succeeds, so each ends in its body: the Gateway commands at the
    // Gateway that is not running, the publish update at its own checks, the
    // local preparation at its identity or its source, the enterprise install
    // at its metadata.
    const nlohmann::json not_running = { { "code", "runtime-gateway.session_query.dispatch_failed" },
        { "message", "local Gateway command channel is not ready" }, { "retryable", true } };
    const nlohmann::json signed_out = "Current identity is not ready for MCP configuration editing.";
    // The closed command channel answers in two shapes: load_session gives the object with code,
    // message and retryable, while set_config gives the message alone as a string. An expected
    // value therefore has to follow the command, not just the message.
    std::vector<std::tuple<std::string, std::string, nlohmann::json>> answered {
        { "load_session", R"({"sessionId":"s","limit":null})", not_running },
        { "load_session", R"({"sessionId":"s","extra":{"any":[1,2]}})", not_running },
        { "send_message", R"({"message":"hi","mode":"chat","attachments":[]})",
            { { "code", "runtime-gateway.send.session_turn_id_required" },
                { "message", "Gateway send requires a non-empty sessionTurnId." }, { "retryable", false } } },
        { "set_config", R"({"key":"k","value":null})", "local Gateway command channel is not ready" },
        { "nemora_talvo_connector_update_from_export_ref",
            R"({"token":"t","exportFileRef":"r","resourceId":"i","baseLiveVersionId":"v","expectedResourceRevision":-5,"title":"x"})",
            "connector.publish_update.invalid_request" },
        { "finish_screenshot_capture", R"({"selection":[1,2,-3,4.5],"action":"confirm"})", "No screenshot capture is active." },
        // A candidate needs neither attachments nor a file name; dependencies
        // may hold any JSON values and a digest may be left out or null. Read,
        // it meets the signed-out identity; without one, there is no source.
        { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","dependencies":[]}})", signed_out },
        { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","dependencies":[],"attachments":null,"templateFilename":null}})",
            signed_out },
        { "template_package_broker_prepare_local_v2",
            R"({"candidate":{"templateInstanceId":"t","templateMarkdown":"m","templateFilename":"TEMPLATE.md","dependencies":[1,"x",null,{"a":[]}],"attachments":[{"path":"a","sourcePath":"/s"},{"path":"b","sourcePath":"/s","expectedSha256":null},["c","/s","d"]]}})",
            signed_out },
        { "template_package_broker_prepare_local_v2", R"({"candidate":null})", "template.package.ref_invalid" },
        { "template_package_broker_prepare_local_v2", R"({})", "template.package.ref_invalid" },
        { "nemora_talvo_template_package_install_v2",
            R"({"token":"t","path":"p","targetTemplateId":"i","expectedSha256":"a","expectedPackageDigest":"b","expectedDependencyManifestDigest":"c","localMetadata":null,"expectedDependencies":[["a","b"]],"headers":null})",
            "template.package.revalidation_invalid" },
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows every row that differs. The
    // command and its arguments are printed because the rows have no names of their own.
    for (auto& [command, args, answer] : answered) {
        auto reply = testing::call(table(), all_states(), command, args);
        EXPECT_EQ(reply.value, answer) << command << " " << args;
    }
}

// Empty text is not valid JSON, yet ping still answers. Trouble with a payload is reported against
// the first argument a command reads, as the tests of hostile and bytes payloads below show, and
// it does not stop ping.
TEST(Dispatcher, ping_answers_pong_whatever_the_arguments)
{
    for (std::string_view args : { "", "{}", R"({"x":[1,{"y":null}]})" }) {
        auto reply = testing::call(table(), all_states(), "ping", args);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.value, "pong");
    }
}

// handled tells an unknown name apart from a known command that was rejected. The states are empty
// on purpose: "ping" is handled without any, so the difference between the two calls comes from
// the name alone.
TEST(Dispatcher, unknown_names_are_not_handled)
{
    ManagedStates states;
    EXPECT_FALSE(testing::call(table(), states, "Ping", "{}").handled);
    EXPECT_TRUE(testing::call(table(), states, "ping", "{}").handled);
}

// The empty object also lacks the message that send_message requires. A reply that names
// gatewayState instead shows that states are resolved first. The application handle follows the
// same rule and is reported under the field name `app`.
TEST(Dispatcher, a_missing_state_is_named_before_any_argument_is_read)
{
    ManagedStates none;
    auto reply = testing::call(table(), none, "send_message", "{}");
    EXPECT_EQ(reply.value, "state not managed for field `gatewayState` on command `send_message`");
    reply = testing::call(table(), none, "nemora_talvo_template_package_chunk", "{}");
    EXPECT_EQ(reply.value, "state not managed for field `registry` on command `nemora_talvo_template_package_chunk`");
    reply = testing::call(table(), none, "refresh_macos_window_shadow", "{}");
    EXPECT_EQ(reply.value, "state not managed for field `app` on command `refresh_macos_window_shadow`");
}

// The page tells a missing command by its text, so the other rejections must not fit the same
// patterns. They come close: "state not managed for field `gatewayState` on command
// `send_message`" holds the word "command" and a name. Adding "not found" to such a message could
// make the page take it for a missing command.
TEST(Dispatcher, only_the_unknown_name_rejection_looks_like_a_missing_command)
{
    EXPECT_TRUE(looks_like_missing_command(unknown_command_message("nemora_current_user")));
    // The command exists and is called without arguments, so this is a real rejection from the
    // reader and not a text built by hand. It has to be a string, since get<std::string> throws on
    // other JSON types.
    auto missing_token = testing::call(table(), all_states(), "nemora_current_user", "{}");
    EXPECT_FALSE(looks_like_missing_command(missing_token.value.get<std::string>())) << missing_token.value;
    EXPECT_FALSE(looks_like_missing_command(state_not_managed_message("send_message", "gatewayState")));
    EXPECT_FALSE(looks_like_missing_command(bytes_payload_message("send_message", "message")));
    EXPECT_FALSE(looks_like_missing_command(not_built_message("nemora_current_user")));
}

TEST(Dispatcher, hostile_payloads_are_rejected_as_invalid_arguments)
{
    // The value is 10 MiB of one letter. The rejection quotes its start but must stay below 200
    // characters in all, so the quoted value has to be cut and not echoed in full.
    std::string huge = R"({"pid":")" + std::string(10 * 1024 * 1024, 'a') + R"("})";
    auto reply = testing::call(table(), all_states(), "stop_process", huge);
    ASSERT_TRUE(reply.value.is_string());
    std::string text = reply.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("invalid args `pid` for command `stop_process`: invalid type: string \"aaaa")) << text;
    EXPECT_LT(text.size(), 200u);

    // An array is also the wrong type for pid, but the depth is what gets reported, so the nesting
    // limit applies before the argument's type is checked.
    std::string nested = R"({"pid":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
    reply = testing::call(table(), all_states(), "stop_process", nested);
    EXPECT_EQ(reply.value, "invalid args `pid` for command `stop_process`: nesting deeper than 128 levels");

    // The bytes 0xff and 0xfe never occur in UTF-8, so the text fails to parse. The literal is not
    // a raw string because the escapes have to become real bytes. Just the start of the message is
    // compared; what follows "parse error" is left open.
    reply = testing::call(table(), all_states(), "stop_process", "{\"pid\":\"\xff\xfe\"}");
    ASSERT_TRUE(reply.value.is_string());
    EXPECT_TRUE(reply.value.get<std::string>().starts_with("invalid args `pid` for command `stop_process`: parse error"))
        << reply.value;

    // Deep nesting inside a JSON value that a command does accept.
    std::string deep_value = R"({"key":"k","value":)" + std::string(128, '[') + std::string(128, ']') + "}";
    reply = testing::call(table(), all_states(), "set_config", deep_value);
    EXPECT_EQ(reply.value, "invalid args `key` for command `set_config`: nesting deeper than 128 levels");
}

// A bytes payload has no keys to look up, so a command that needs arguments is refused at its
// first one, here pid. ping goes through with the same kind of payload.
TEST(Dispatcher, a_bytes_payload_names_the_first_key_read)
{
    CallPayload payload = BytesPayload {};
    // The result of find is dereferenced without a check, here and in the tests below, so the name
    // has to be one the table holds.
    auto call = read_command_inputs(*table().find("stop_process"), payload, all_states());
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), "command stop_process expected a value for key pid but the call carried a bytes payload");
    // Assigned anew so that the second read does not depend on what the first one left in the
    // payload.
    payload = BytesPayload {};
    EXPECT_TRUE(read_command_inputs(*table().find("ping"), payload, all_states()));
}

TEST(ArgumentReader, hands_bodies_typed_values)
{
    // 18446744073709551615 is 2^64 - 1, the largest u64. It would not survive a detour through a
    // signed integer or a double, so getting it back exactly shows that it was read as unsigned.
    CallPayload payload = read_call_payload(R"({
        "instanceRef": {"id": 1}, "adapterKind": "k", "adapterSchemaVersion": 18446744073709551615,
        "expectedRevision": null})");
    auto call = read_command_inputs(*table().find("connector_remove"), payload, all_states());
    ASSERT_TRUE(call) << call.error();
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside them would split the macro's argument.
    EXPECT_EQ(call->get<nlohmann::json>("instanceRef"), (nlohmann::json { { "id", 1 } }));
    EXPECT_EQ(call->get<std::string>("adapterKind"), "k");
    EXPECT_EQ(call->get<std::uint64_t>("adapterSchemaVersion"), 18446744073709551615u);
    // An optional argument sent as null is found as a null pointer, the case optional_arg turns
    // into an empty optional.
    EXPECT_EQ(call->find<std::string>("expectedRevision"), nullptr);

    // The array gives the 15 fields in order and comes back as an object with names. Counting from
    // zero, elements 0 to 3 become level, source, component and event, element 7 becomes traceId
    // and element 14 becomes data. The nine nulls leave no key behind.
    payload = read_call_payload(R"({"entry":["warning","page","c","e",null,null,null,"t",null,null,null,null,null,null,{"k":1}]})");
    call = read_command_inputs(*table().find("append_log"), payload, all_states());
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->get<nlohmann::json>("entry"),
        nlohmann::json::parse(R"({"level":"warning","source":"page","component":"c","event":"e","traceId":"t","data":{"k":1}})"));

    // Each inner array of two strings becomes a pair. An inner array of another length is refused,
    // as the case with [["a"]] above shows.
    payload = read_call_payload(R"({"path":"p","expected":"e","content":"c","dependencies":[["a","b"]]})");
    call = read_command_inputs(*table().find("template_commit_update"), payload, all_states());
    ASSERT_TRUE(call) << call.error();
    auto pairs = std::vector<std::pair<std::string, std::string>> { { "a", "b" } };
    // get has to name the exact type of the stored value, and decltype keeps the request and the
    // expected value in step.
    EXPECT_EQ(call->get<decltype(pairs)>("dependencies"), pairs);

    // The record is again given by position and comes back with field names. The empty second list
    // is kept as an empty array, unlike the nulls of the log entry, which disappear.
    payload = read_call_payload(R"({"input":[[".pdf"],[]]})");
    call = read_command_inputs(*table().find("scan_workspace_folders"), payload, all_states());
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->get<nlohmann::json>("input"), nlohmann::json::parse(R"({"primary_exts":[".pdf"],"secondary_exts":[]})"));
}

// A JSON array of `count` bytes counting up from `first`, as the page sends a
// file's contents.
std::string byte_list(std::size_t count, unsigned first = 0)
{
    std::string text = "[";
    // Values wrap after 255, so byte_list(3, 255) gives "[255,0,1]". A count of zero gives "[]".
    for (std::size_t i = 0; i < count; ++i)
        text += (i ? "," : "") + std::to_string((first + i) % 256);
    return text + "]";
}

// Reading may pack a long run of bytes, and packed_bytes says whether that happened somewhere in
// the payload. The first two cases stand on either side of the limit: MIN_PACKED_BYTES elements
// are packed and one fewer are not. Packed or not, the value must equal a plain parse of the same
// text once it is unpacked.
TEST(PageArguments, long_byte_lists_read_back_as_the_json_the_page_sent)
{
    const std::string many = byte_list(MIN_PACKED_BYTES);
    const std::string few = byte_list(MIN_PACKED_BYTES - 1);
    struct Case {
        std::string text;
        bool packed;
    };
    // The third case holds one long list beside short, empty and nested ones, and that one is
    // enough to set the flag. The substr calls cut off the closing bracket so that another element
    // can follow: the list is then long enough, but its last element is no byte. The last case
    // puts the run one object deeper.
    const Case cases[] = {
        { R"({"value":)" + many + "}", true },
        { R"({"value":)" + few + "}", false },
        { R"({"value":[)" + many + "," + few + R"(,[],7,[1,2]]})", true },
        // A byte run that ends in something else stays a plain array.
        { R"({"value":)" + many.substr(0, many.size() - 1) + R"(,256]})", false },
        { R"({"value":)" + many.substr(0, many.size() - 1) + R"(,-1]})", false },
        { R"({"value":)" + many.substr(0, many.size() - 1) + R"(,{"a":[1]}]})", false },
        { R"({"value":{"file":)" + many + R"(,"name":"n"}})", true },
    };
    for (const Case& c : cases) {
        // The cases begin alike and differ near the end, so the last 40 characters identify them.
        // A text must have at least 40, or the subtraction wraps around and substr throws.
        SCOPED_TRACE(c.text.substr(c.text.size() - 40));
        CallPayload payload = read_call_payload(c.text);
        // A reference into the payload, so the unpacking below changes the payload itself.
        // std::get throws if the text was not read as page arguments.
        auto& arguments = std::get<PageArguments>(payload);
        EXPECT_EQ(arguments.packed_bytes, c.packed);
        // Needed before the comparison, since a packed list is not held as an array of numbers. It
        // also runs for the cases without packing, where it must change nothing.
        unpack_byte_arrays(arguments.value);
        EXPECT_EQ(arguments.value, nlohmann::json::parse(c.text));
    }
}

// The numbers 1 and 2 could be the start of a byte run until the object arrives. They still have
// to count as elements: the object is at index 2, counted from zero, and a path that forgot them
// would say "/value/0".
TEST(PageArguments, a_repeated_key_after_a_byte_run_names_its_element)
{
    CallPayload payload = read_call_payload(R"({"value":[1,2,{"x":1,"x":2}]})");
    auto& arguments = std::get<PageArguments>(payload);
    ASSERT_EQ(arguments.repeated_keys.size(), 1u);
    EXPECT_EQ(arguments.repeated_keys[0].object_path, "/value/2");
}

// The length of 3000 must stay at or above MIN_PACKED_BYTES for this test to cover packed lists.
// The expected bytes are computed apart from byte_list but follow the same rule: they start at 7
// and wrap to 0 at index 249.
TEST(ArgumentReader, long_byte_lists_reach_bodies_whole_and_are_checked_like_short_ones)
{
    const CommandSpec& write = *table().find("renderer_fs_write_file");
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < 3000; ++i)
        expected.push_back(static_cast<std::uint8_t>((7 + i) % 256));
    CallPayload payload = read_call_payload(R"({"path":"p","bytes":)" + byte_list(3000, 7) + "}");
    auto call = read_command_inputs(write, payload, all_states());
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->get<std::vector<std::uint8_t>>("bytes"), expected);

    // The same list handed to a plain JSON input arrives as numbers.
    payload = read_call_payload(R"({"key":"k","value":)" + byte_list(3000, 7) + "}");
    call = read_command_inputs(*table().find("set_config"), payload, all_states());
    ASSERT_TRUE(call) << call.error();
    // A json built from a vector of bytes is an array of numbers, not a binary value, so this
    // fails if the list reaches the body still packed.
    EXPECT_EQ(call->get<nlohmann::json>("value"), nlohmann::json(expected));

    for (std::size_t length : { std::size_t { 4 }, std::size_t { 3000 } }) {
        std::string list = byte_list(length);
        // Replaces the closing bracket with a comma so that 300 becomes the last element: for
        // length 4 the list is [0,1,2,3,300]. With the bad value at the very end, the whole list
        // has to be checked, and both lengths must give the same text.
        list.back() = ',';
        payload = read_call_payload(R"({"path":"p","bytes":)" + list + "300]}");
        call = read_command_inputs(write, payload, all_states());
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error(), "invalid args `bytes` for command `renderer_fs_write_file`: invalid value: integer `300`, expected u8");
    }
}

// Here the last value wins, both for a repeated argument name and inside a plain JSON value.
// Records differ: the selection with two `x` keys above is rejected as a duplicate field.
TEST(ArgumentReader, repeated_keys_outside_records_keep_the_last_value)
{
    CallPayload payload = read_call_payload(R"({"key":"a","key":"b","value":{"x":1,"x":2}})");
    auto call = read_command_inputs(*table().find("set_config"), payload, all_states());
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->get<std::string>("key"), "b");
    EXPECT_EQ(call->get<nlohmann::json>("value"), (nlohmann::json { { "x", 2 } }));
}

} // namespace
} // namespace app
