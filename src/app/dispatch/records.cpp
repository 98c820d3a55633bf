/*
 * Defines constant descriptions of the records that page arguments are read as: ordinarily a list
 * of named, typed fields, and in one case a list of allowed texts. Two small helpers build the
 * fields and set the flag that tells required keys from ones that may be absent. A field holding
 * further records points to the description of those, and a single list gathers the addresses of
 * the descriptions.
 */
#include "app/dispatch/records.h"

namespace app::records {

namespace {

RecordField required(std::string_view key, ArgType type, const RecordSpec* record = nullptr)
{
    return { key, type, false, record };
}

RecordField optional(std::string_view key, ArgType type, const RecordSpec* record = nullptr)
{
    return { key, type, true, record };
}

} // namespace

const RecordSpec SCREENSHOT_SELECTION {
    .name = "screenshot_capture::ScreenshotSelection",
    .fields = { required("x", ArgType::Number), required("y", ArgType::Number), required("width", ArgType::Number),
        required("height", ArgType::Number) },
};

// Lists choices and no fields, so it describes one of two texts rather than an object.
const RecordSpec SCREENSHOT_FINISH_ACTION {
    .name = "screenshot_capture::ScreenshotFinishAction",
    .choices = { "copy", "confirm" },
};

const RecordSpec TEMPLATE_CANDIDATE_ATTACHMENT {
    .name = "template_package_broker::TemplateCandidateAttachment",
    .fields = { required("path", ArgType::Text), required("sourcePath", ArgType::Text),
        optional("expectedSha256", ArgType::Text) },
    .closed = true,
};

// The attachments field points at TEMPLATE_CANDIDATE_ATTACHMENT, which has static lifetime, so the
// pointer stays valid.
const RecordSpec TEMPLATE_AUTHORING_CANDIDATE {
    .name = "template_package_broker::TemplateAuthoringCandidate",
    .fields = { required("templateInstanceId", ArgType::Text), required("templateMarkdown", ArgType::Text),
        optional("templateFilename", ArgType::Text), required("dependencies", ArgType::JsonValues),
        optional("attachments", ArgType::Records, &TEMPLATE_CANDIDATE_ATTACHMENT) },
    .closed = true,
};

// Only source and event are required: {"source":"a","event":"b"} already has every key it needs.
const RecordSpec LOG_INPUT {
    .name = "logging::LogInput",
    .fields = { optional("level", ArgType::Text), required("source", ArgType::Text), optional("component", ArgType::Text),
        required("event", ArgType::Text), optional("message", ArgType::Text), optional("category", ArgType::Text),
        optional("outcome", ArgType::Text), optional("traceId", ArgType::Text), optional("sessionId", ArgType::Text),
        optional("requestId", ArgType::Text), optional("mode", ArgType::Text), optional("workspace", ArgType::Text),
        optional("actor", ArgType::Text), optional("target", ArgType::Text), optional("data", ArgType::Json) },
};

// Multi-word keys are in snake case here, unlike the camel case of the other records. The minimum
// length of 2 equals the number of required fields, which come before the optional one.
const RecordSpec SCAN_INPUT {
    .name = "workspace_scan::ScanInput",
    .fields = { required("primary_exts", ArgType::Texts), required("secondary_exts", ArgType::Texts),
        optional("scan_cloud", ArgType::Boolean) },
    .min_array_length = 2,
};

const RecordSpec TASK_EVENT_NOTICE {
    .name = "notifications::TaskEventNotice",
    .fields = { required("id", ArgType::Text), required("sessionId", ArgType::Text), required("title", ArgType::Text),
        required("body", ArgType::Text) },
};

const RecordSpec RENDERER_FS_GRANT_ITEM {
    .name = "RendererFsGrantItem",
    .fields = { required("path", ArgType::Text), optional("recursive", ArgType::Boolean) },
};

const RecordSpec CLIPBOARD_FILE_PAYLOAD {
    .name = "attachments::ClipboardFilePayload",
    .fields = { optional("name", ArgType::Text), required("dataBase64", ArgType::Text) },
};

const std::vector<const RecordSpec*>& all_records()
{
    // A new record has to be added here as well as declared in the header, or the list lacks it.
    // Only addresses are held, so the first call may come before the records are constructed.
    static const std::vector<const RecordSpec*> ALL { &SCREENSHOT_SELECTION, &SCREENSHOT_FINISH_ACTION,
        &TEMPLATE_CANDIDATE_ATTACHMENT, &TEMPLATE_AUTHORING_CANDIDATE, &LOG_INPUT, &SCAN_INPUT, &TASK_EVENT_NOTICE,
        &RENDERER_FS_GRANT_ITEM, &CLIPBOARD_FILE_PAYLOAD };
    return ALL;
}

} // namespace app::records
