#pragma once

// Table rows for the frame builder tests: each row runs one builder and
// names the exact text it must give, a compact frame or a refusal. Every
// family's table is also collected for the checks that hold for any frame.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/client/envelope.h"

namespace frame_table {

inline constexpr std::string_view COMMAND_ID = "cmd_test_1700000000000_7";

struct Row {
    std::string what;
    std::function<gateway_client::FrameResult()> build;
    std::string frame;   // expected compact frame text; empty for a refusal
    std::string refusal; // expected refusal text
};

// The expected text of a frame, written out by hand in ascending key order
// so the builders' own writer is not what checks them.
std::string frame_text(std::string_view name, std::string_view params_text, std::string_view trace_id = {});

// A row whose builder must give `name` with exactly `params_text`.
Row sends(std::string what, std::function<gateway_client::FrameResult()> build, std::string_view name,
    std::string_view params_text, std::string_view trace_id = {});

// A row whose builder must refuse with exactly `refusal`.
Row refuses(std::string what, std::function<gateway_client::FrameResult()> build, std::string refusal);

// Runs every row, reporting each mismatch under its description.
void expect_rows(std::vector<Row> const& rows);

nlohmann::json J(std::string_view text);

// Each family's table, for the checks over every frame.
std::vector<Row> envelope_rows();
std::vector<Row> turn_rows();
std::vector<Row> response_rows();
std::vector<Row> session_rows();
std::vector<Row> workspace_rows();
std::vector<Row> configuration_rows();
std::vector<Row> mcp_rows();
std::vector<Row> agent_rows();
std::vector<Row> connector_rows();
std::vector<Row> connector_package_rows();
std::vector<Row> memory_rows();

} // namespace frame_table
