/*
 * Checks the frames built for configuration writes, background tasks, template snapshots and
 * dependencies, workspace suggestions, attachment parsing and the legacy notice. The bulk is a
 * table: a row pairs a deferred builder call with either the command name and params it must send,
 * or the exact refusal text. A table test runs those rows through expect_rows, and a second test
 * handles the Markdown byte limit, whose input is too large to write out as a row. The refusal
 * strings are compared as whole sentences, so rewording one in a builder means changing its row
 * here too.
 */
#include "gateway/client/configuration.h"

#include <limits>

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace frame_table {

using namespace gateway_client;

// Has external linkage, unlike the tests further down, which sit in an anonymous namespace. The
// rows hold callables, so no builder runs while the table is being put together; whatever a row
// needs must therefore still be alive after this function has returned.
std::vector<Row> configuration_rows()
{
    using Texts = std::vector<std::string>;
    using Values = std::vector<nlohmann::json>;
    // An owned string, which the row lambdas copy through [=]. The builders take the command id as
    // a string_view, and that view points into the copy held by the lambda being called. Capturing
    // by reference instead would leave the rows pointing at a local that is gone once the table is
    // returned.
    auto const id = std::string(COMMAND_ID);
    // Converts to an absent value for whichever optional a builder parameter has, text, number,
    // flag or JSON. Absent is a different input from blank or empty text, and several builders get
    // separate rows for both.
    auto const none = std::nullopt;
    // The largest value a pid or count can hold, 4294967295. The stop row expects it back digit
    // for digit, so a pid narrowed to a signed 32-bit number on the way would show up as a
    // mismatch.
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
    // The argument order here is source, retain, markdown, file name, while the builder takes
    // markdown and file name before source and retain. Three of the four are optional text, so a
    // swapped pair can compile without complaint and test something else.
    auto sync = [=](std::optional<std::string> source, std::optional<bool> retain, std::optional<std::string> markdown,
                    std::optional<std::string> filename) {
        // Returns a second lambda instead of a frame, because a row wants something to call later.
        // The arguments are copied into it, since the parameters of the outer lambda end with that
        // call.
        return [=] {
            return build_template_dependencies_sync_frame(" tpl ", " inst ", Values {}, markdown, filename, source, retain,
                std::nullopt, std::nullopt, id);
        };
    };
    // Varies just the three inputs with a closed set of values: language, count and mode. Count is
    // passed as an unsigned 32-bit number, so a negative count cannot be expressed here and 0 is
    // the lowest value to refuse.
    auto suggest = [=](std::optional<std::string> lang, std::uint32_t count, std::optional<std::string> mode) {
        return [=] {
            // Everything but the varied inputs is valid, so a refusal can come from those alone.
            // Text is trimmed before it is judged but its case is kept: " EN " is refused with
            // "EN" in the message, and " cua " with "cua". A mode of " " counts as not given and
            // yields "cowork".
            return build_workspace_suggestions_generate_frame(std::nullopt, J("{}"), lang, count, "r", false, mode,
                std::nullopt, id);
        };
    };
    // Some refusal rows carry more than one fault, and the expected text then fixes the order of
    // the checks. The suggestion row with a blank request id also has language "xx" and count 0,
    // yet must complain about the request id. Likewise a blank template id wins over a blank
    // instance id, and both id checks come before the one on retained bindings. Moving a check
    // inside a builder can break these rows even though each rule still holds.
    return {
        sends("config key trimmed, null value kept, traced",
            [=] { return build_config_set_frame(" model ", J("null"), " tr ", id); }, "config.set",
            R"({"key":"model","value":null})", "tr"),
        sends("config value as received, blank trace",
            [=] { return build_config_set_frame("k", J(R"({"z":[1,{"b":2,"a":1}],"a":"\u00e9"})"), "  ", id); },
            "config.set", R"({"key":"k","value":{"a":"é","z":[1,{"a":1,"b":2}]}})"),
        refuses("config without a key", [=] { return build_config_set_frame("\u3000", J("1"), none, id); },
            "config.set key must be a non-empty string"),
        sends("config snapshot", [=] { return build_config_set_snapshot_frame(J(R"({"userId":"u","b":true})"), " t ", id); },
            "config.set", R"({"config":{"b":true,"userId":"u"}})", "t"),

        sends("background task list", [=] { return build_background_task_list_frame(" s ", id); },
            "background_task.list", R"({"sessionId":"s"})"),
        refuses("background task list without a session", [=] { return build_background_task_list_frame(none, id); },
            "background_task.list sessionId must be a non-empty string"),
        sends("background task stop", [=] { return build_background_task_stop_frame(" t ", " ", u32_max, id); },
            "background_task.stop", R"({"pid":4294967295,"taskId":"t"})"),
        sends("background task stop without pid", [=] { return build_background_task_stop_frame("t", "s", none, id); },
            "background_task.stop", R"({"sessionId":"s","taskId":"t"})"),
        refuses("background task stop without a task", [=] { return build_background_task_stop_frame(" ", "s", 1u, id); },
            "background_task.stop taskId must be a non-empty string"),
        sends("background task remove by pid 0", [=] { return build_background_task_remove_frame(none, "s", 0u, id); },
            "background_task.remove", R"({"pid":0,"sessionId":"s"})"),
        sends("background task remove by task", [=] { return build_background_task_remove_frame(" t ", " s ", none, id); },
            "background_task.remove", R"({"sessionId":"s","taskId":"t"})"),
        refuses("background task remove with only a blank task",
            [=] { return build_background_task_remove_frame("  ", "s", none, id); },
            "background_task.remove requires a taskId or pid"),
        refuses("background task remove without a session, checked first",
            [=] { return build_background_task_remove_frame("t", " ", 3u, id); },
            "background_task.remove sessionId must be a non-empty string"),

        sends("snapshot prepare", [=] { return build_template_snapshot_prepare_frame(" p ", " m ", " d ", id); },
            "template.snapshot.prepare", R"({"expectedContentDigest":"d","managedPackageRef":"m","snapshotPrepareId":"p"})"),
        refuses("snapshot prepare without an id", [=] { return build_template_snapshot_prepare_frame("", none, none, id); },
            "template snapshotPrepareId must be a non-empty string"),
        refuses("snapshot prepare without a package", [=] { return build_template_snapshot_prepare_frame("p", " ", none, id); },
            "template managedPackageRef must be a non-empty string"),
        refuses("snapshot prepare without a digest", [=] { return build_template_snapshot_prepare_frame("p", "m", none, id); },
            "template expectedContentDigest must be a non-empty string"),

        sends("dependency sync with everything",
            [=] {
                // Shows which fields are trimmed and which travel untouched. The ids and the
                // source lose their padding, while the Markdown keeps its leading blank and final
                // newline and the digest stays " digest " with its spaces. The explicit false is
                // required with a source: the same kind of call with retainBindings absent is
                // refused as an invalid independent copy.
                return build_template_dependencies_sync_frame(" tpl ", " inst ", Values { J(R"({"id":"d1"})"), J("\"d2\"") },
                    " # 模板\n", "TEMPLATE.md", " src ", false, J(R"({"rev":2})"), " digest ", id);
            },
            "template.dependencies.sync",
            R"({"dependencies":[{"id":"d1"},"d2"],"expectedAuthoringContentDigest":" digest ","retainBindings":false,)"
            R"("sourceTemplateId":"src","syncGuard":{"rev":2},"templateFilename":"TEMPLATE.md",)"
            R"("templateId":"tpl","templateInstanceId":"inst","templateMarkdown":" # 模板\n"})"),
        sends("dependency sync with nothing optional", sync(none, none, none, none), "template.dependencies.sync",
            R"({"dependencies":[],"templateId":"tpl","templateInstanceId":"inst"})"),
        sends("dependency sync with a null guard and empty digest",
            [=] { return build_template_dependencies_sync_frame("t", "i", {}, none, none, none, none, J("null"), "", id); },
            "template.dependencies.sync",
            R"({"dependencies":[],"expectedAuthoringContentDigest":"","syncGuard":null,"templateId":"t","templateInstanceId":"i"})"),
        sends("dependency sync with workflow markdown", sync(none, false, "", "WORKFLOW.md"), "template.dependencies.sync",
            R"({"dependencies":[],"retainBindings":false,"templateFilename":"WORKFLOW.md","templateId":"tpl",)"
            R"("templateInstanceId":"inst","templateMarkdown":""})"),
        refuses("dependency sync retaining bindings", sync(none, true, none, none), "Independent copies cannot retain bindings"),
        refuses("dependency sync copy retaining bindings", sync("other", true, none, none),
            "Independent copies cannot retain bindings"),
        refuses("dependency sync copy without retainBindings", sync("other", none, none, none),
            "Invalid independent template copy"),
        refuses("dependency sync copy of itself", sync("\u3000tpl ", false, none, none), "Invalid independent template copy"),
        refuses("dependency sync blank source", sync(" ", false, none, none), "source template id must be a non-empty string"),
        refuses("dependency sync file name in lower case", sync(none, none, "x", "template.md"), "Invalid template filename"),
        refuses("dependency sync file name without markdown", sync(none, none, none, "TEMPLATE.md"),
            "Invalid template filename"),
        refuses("dependency sync file name with a blank", sync(none, none, "x", " TEMPLATE.md"), "Invalid template filename"),
        refuses("dependency sync without a template id",
            [=] { return build_template_dependencies_sync_frame(" ", " ", {}, none, none, none, true, none, none, id); },
            "template id must be a non-empty string"),
        refuses("dependency sync without an instance id",
            [=] { return build_template_dependencies_sync_frame("t", none, {}, none, none, none, true, none, none, id); },
            "template instance id must be a non-empty string"),

        sends("bindings without a template id", [=] { return build_template_dependency_bindings_get_frame(none, " i ", {}, id); },
            "template.dependencies.bindings.get", R"({"dependencyIds":[],"templateInstanceId":"i"})"),
        sends("bindings with ids as received",
            [=] { return build_template_dependency_bindings_get_frame(" t ", "i", Texts { " a ", "" }, id); },
            "template.dependencies.bindings.get", R"({"dependencyIds":[" a ",""],"templateId":"t","templateInstanceId":"i"})"),
        refuses("bindings with a blank template id",
            [=] { return build_template_dependency_bindings_get_frame(" ", none, {}, id); },
            "template id must be a non-empty string"),
        refuses("bindings without an instance id",
            [=] { return build_template_dependency_bindings_get_frame(none, "", {}, id); },
            "template instance id must be a non-empty string"),

        sends("suggestions with everything",
            [=] {
                // Uses 6, the highest count accepted; the refusal row with 7 marks the other side
                // of that edge. All text inputs are padded and expected back trimmed, and the
                // profession object is passed through.
                return build_workspace_suggestions_generate_frame(" /ws ", J(R"({"role":"dev"})"), " zh ", 6u, " r ", true,
                    " chat ", " s ", id);
            },
            "workspace.suggestions.generate",
            R"({"count":6,"force":true,"lang":"zh","mode":"chat","profession":{"role":"dev"},"requestId":"r",)"
            R"("sessionId":"s","workspace":"/ws"})"),
        sends("suggestions default mode, profession not an object",
            [=] {
                // Uses 1, the lowest count accepted. The blank workspace and the empty session id
                // drop out of the params instead of being refused, and a profession that is a JSON
                // string rather than an object is replaced by {}. The absent mode becomes
                // "cowork", which is written into the frame.
                return build_workspace_suggestions_generate_frame(" ", J(R"("dev")"), "en", 1u, "r", false, none, "", id);
            },
            "workspace.suggestions.generate",
            R"({"count":1,"force":false,"lang":"en","mode":"cowork","profession":{},"requestId":"r"})"),
        sends("suggestions with a blank mode", suggest("en", 3, " "), "workspace.suggestions.generate",
            R"({"count":3,"force":false,"lang":"en","mode":"cowork","profession":{},"requestId":"r"})"),
        refuses("suggestions without a request id",
            [=] { return build_workspace_suggestions_generate_frame(none, J("{}"), "xx", 0u, " ", false, none, none, id); },
            "workspace.suggestions.generate requestId must be a non-empty string"),
        refuses("suggestions without a language", suggest(none, 1, none),
            "workspace.suggestions.generate lang must be a non-empty string"),
        refuses("suggestions in capitals", suggest(" EN ", 1, none), "workspace.suggestions.generate lang is unsupported: EN"),
        refuses("suggestions count 0", suggest("en", 0, none), "workspace.suggestions.generate count must be from 1 to 6"),
        refuses("suggestions count 7", suggest("en", 7, none), "workspace.suggestions.generate count must be from 1 to 6"),
        refuses("suggestions largest count", suggest("en", u32_max, none),
            "workspace.suggestions.generate count must be from 1 to 6"),
        refuses("suggestions for computer use", suggest("en", 2, " cua "), "workspace.suggestions.generate mode is unsupported: cua"),

        sends("attachment parse with a provider",
            [=] {
                // The credentials sit beside the file fields on input and must come out trimmed
                // under context.attachmentProvider, with none of them left in the attachment. The
                // numeric companyId 7 appears nowhere in the expected result. The flat path moves
                // to localFile.path, and kind and source are filled in although the input names
                // neither.
                return build_attachment_parse_frame(J(R"({"name":"r.pdf","path":"/r.pdf","authApiBase":" https://api ",)"
                                                      R"("authToken":" tok ","userId":" u ","companyId":7})"),
                    " /w ", " s ", id);
            },
            "attachment.parse",
            R"({"attachment":{"kind":"file","localFile":{"path":"/r.pdf"},"name":"r.pdf","source":"composer"},)"
            R"("context":{"attachmentProvider":{"authApiBase":"https://api","authToken":"tok","userId":"u"},"workDir":"/w"},)"
            R"("sessionId":"s"})"),
        sends("attachment parse with a blank token has no provider",
            [=] { return build_attachment_parse_frame(J(R"({"authApiBase":"https://api","authToken":"  "})"), "/w", none, id); },
            "attachment.parse",
            R"({"attachment":{"kind":"file","name":"attachment-1","source":"composer"},"context":{"workDir":"/w"}})"),
        sends("attachment parse with neither directory nor provider",
            [=] { return build_attachment_parse_frame(J(R"({"authToken":"t"})"), " ", none, id); }, "attachment.parse",
            R"({"attachment":{"kind":"file","name":"attachment-1","source":"composer"}})"),
        refuses("attachment parse of a string", [=] { return build_attachment_parse_frame(J(R"("/r.pdf")"), "/w", none, id); },
            "attachment.parse attachment is required"),

        sends("legacy bridge", [=] { return build_legacy_bridge_disabled_frame(" fs ", " readFile ", " retired ", id); },
            "legacy.bridge.disabled", R"({"domain":"fs","legacyMethod":"readFile","reason":"retired"})"),
        refuses("legacy bridge without a domain", [=] { return build_legacy_bridge_disabled_frame("", "", "", id); },
            "legacy.bridge.disabled domain must be a non-empty string"),
        refuses("legacy bridge without a method", [=] { return build_legacy_bridge_disabled_frame("fs", " ", "", id); },
            "legacy.bridge.disabled legacyMethod must be a non-empty string"),
        refuses("legacy bridge without a reason", [=] { return build_legacy_bridge_disabled_frame("fs", "m", "\u3000", id); },
            "legacy.bridge.disabled reason must be a non-empty string"),
    };
}

namespace {

TEST(ConfigurationFrames, follow_their_table)
{
    // Rows are added in configuration_rows, so this test needs no change when a builder gains a
    // case.
    expect_rows(configuration_rows());
}

// Tests both sides of the limit with two texts one byte apart, so an off-by-one in the comparison
// fails one half or the other.
TEST(ConfigurationFrames, template_markdown_is_limited_in_bytes)
{
    // Takes the Markdown by value, so the caller's string is copied and at_limit is still whole
    // for the second call below.
    auto sync = [](std::string markdown) {
        // The file name is legal here because Markdown is passed with it, and no source or retain
        // flag is given. That leaves the size as the only possible ground for a refusal.
        return build_template_dependencies_sync_frame("t", "i", {}, std::move(markdown), "TEMPLATE.md", std::nullopt,
            std::nullopt, std::nullopt, std::nullopt, COMMAND_ID);
    };
    // Counted in bytes: a three-byte character makes the last one over.
    std::string at_limit(TEMPLATE_MARKDOWN_LIMIT - 3, 'a');
    // Brings the text to 8388605 + 3 = 8388608 bytes but only 8388606 characters, so the two ways
    // of counting now give different answers.
    at_limit += "模";
    // Written as a number rather than through the constant, so changing the limit fails here
    // first. It also fails if the character above is not stored as three bytes.
    ASSERT_EQ(at_limit.size(), 8u * 1024 * 1024);
    auto const accepted = sync(at_limit);
    // Must come before the dereference below, as an expected without a value may not be read. The
    // error is streamed only when the assertion fails, which is the one case where it exists.
    ASSERT_TRUE(accepted) << accepted.error();
    // Reads the text by reference, avoiding another copy of 8 MiB, and compares lengths so that a
    // failure prints two numbers instead of two huge strings.
    EXPECT_EQ((*accepted)["payload"]["params"]["templateMarkdown"].get_ref<std::string const&>().size(), at_limit.size());

    // Now 8388609 bytes, one too many, yet 8388607 characters. A check that counted characters
    // would still let this through, so the refusal proves that bytes are counted.
    auto const refused = sync(at_limit + "a");
    // Stops the test if a frame came back, because error() may only be read when there is no
    // value.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Template Markdown exceeds the size limit");
}

} // namespace

} // namespace frame_table
