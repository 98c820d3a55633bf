#pragma once

// The named records that page arguments are read as. Their fields belong to
// the subsystems that use them; the reader checks shape and kinds only.

#include "app/dispatch/command_shape.h"

namespace app::records {

extern const RecordSpec SCREENSHOT_SELECTION;
extern const RecordSpec SCREENSHOT_FINISH_ACTION;
extern const RecordSpec TEMPLATE_CANDIDATE_ATTACHMENT;
extern const RecordSpec TEMPLATE_AUTHORING_CANDIDATE;
extern const RecordSpec LOG_INPUT;
extern const RecordSpec SCAN_INPUT;
extern const RecordSpec TASK_EVENT_NOTICE;
extern const RecordSpec RENDERER_FS_GRANT_ITEM;
extern const RecordSpec CLIPBOARD_FILE_PAYLOAD;

// Every record above, for the manifest.
const std::vector<const RecordSpec*>& all_records();

} // namespace app::records
