/*
 * Makes the expected text of test rows and runs the rows against their builders. A row from sends
 * carries a frame and an empty refusal, and one from refuses the reverse; expect_rows tells them
 * apart by whether the refusal is empty, so a refusal row needs a non-empty text.
 */
#include "gateway/client/frame_table.h"

#include <gtest/gtest.h>

namespace frame_table {

std::string frame_text(std::string_view name, std::string_view params_text, std::string_view trace_id)
{
    std::string const id(COMMAND_ID);
    // The leading comma is part of the piece, so an empty trace id adds nothing at either level.
    // Nothing is escaped here: arguments must already be valid inside JSON, and params compact
    // with sorted keys.
    std::string const trace = trace_id.empty() ? "" : R"(,"traceId":")" + std::string(trace_id) + '"';
    return R"({"commandId":")" + id + R"(","id":"frame_)" + id + R"(","payload":{"id":")" + id + R"(","name":")"
        + std::string(name) + R"(","params":)" + std::string(params_text) + R"(,"protocolVersion":"1")" + trace
        + R"(},"protocolVersion":"1")" + trace + R"(,"type":"command"})";
}

Row sends(std::string what, std::function<gateway_client::FrameResult()> build, std::string_view name,
    std::string_view params_text, std::string_view trace_id)
{
    return Row { std::move(what), std::move(build), frame_text(name, params_text, trace_id), {} };
}

Row refuses(std::string what, std::function<gateway_client::FrameResult()> build, std::string refusal)
{
    return Row { std::move(what), std::move(build), {}, std::move(refusal) };
}

void expect_rows(std::vector<Row> const& rows)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        auto const result = row.build();
        if (row.refusal.empty()) {
            if (result)
                EXPECT_EQ(result->dump(), row.frame);
            else
                ADD_FAILURE() << "refused: " << result.error();
        } else {
            if (result)
                ADD_FAILURE() << "built: " << result->dump();
            else
                EXPECT_EQ(result.error(), row.refusal);
        }
    }
}

nlohmann::json J(std::string_view text)
{
    // Malformed text throws, so a mistyped literal cannot pass as a value.
    return nlohmann::json::parse(text);
}

} // namespace frame_table
