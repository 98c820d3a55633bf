// Checks that hold for every frame any builder gives, over all the rows of
// every family's table.

#include <gtest/gtest.h>

#include "base/string_utils.h"
#include "gateway/client/frame_table.h"

namespace frame_table {

namespace {

// Joins the tables of the listed families. The check over every frame sees only these rows, so a
// new family's function has to be added to the list to be covered.
std::vector<Row> all_rows()
{
    std::vector<Row> all;
    for (auto family : { envelope_rows, turn_rows, response_rows, session_rows, workspace_rows, configuration_rows,
             mcp_rows, agent_rows, connector_rows, connector_package_rows, memory_rows }) {
        // The vector returned by family() lives until the loop ends, so its rows can be moved out.
        for (auto& row : family())
            all.push_back(std::move(row));
    }
    return all;
}

// Reads the serialized text itself, so the order checked is the order
// written, not the order of a parsed map.
class KeyOrderReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // Collects out-of-order keys and parse errors in the order met; empty after a read means that
    // neither occurred.
    std::vector<std::string> faults;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override
    {
        // Each object starts with no previous key. Arrays push nothing, yet an object inside an
        // array still gets its own entry here.
        m_last_keys.emplace_back(std::nullopt);
        return true;
    }
    bool key(string_t& key) override
    {
        auto& last = m_last_keys.back();
        // The comparison is strict, so a repeated key is a fault as well. With {"c":1,"b":2}, last
        // is "c" when "b" arrives, and the fault reads "b" after "c". Strings compare as unsigned
        // bytes, which puts "é" after "z".
        if (last && !(*last < key))
            faults.push_back("\"" + key + "\" after \"" + *last + "\"");
        last = key;
        return true;
    }
    bool end_object() override
    {
        // Dropping the inner entry brings back the enclosing object's last key, so its next key is
        // compared with its own neighbour and not with a nested one.
        m_last_keys.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) override
    {
        // Returning false stops the parse; the recorded message makes malformed text fail the same
        // emptiness check.
        faults.push_back(e.what());
        return false;
    }

private:
    // One entry per object still open, innermost last; an entry is empty until that object's first
    // key.
    std::vector<std::optional<std::string>> m_last_keys;
};

// The names come out in the map's sorted order, so comparing them with a sorted list checks which
// keys exist, not the order in which they were written.
std::vector<std::string> key_names(nlohmann::json const& object)
{
    std::vector<std::string> names;
    for (auto const& [key, value] : object.items())
        names.push_back(key);
    return names;
}

void expect_envelope(nlohmann::json const& frame)
{
    ASSERT_TRUE(frame.is_object());
    // The outer level decides whether the frame counts as traced, and the payload must then agree:
    // a "traceId" at just one level fails the check of the payload's keys.
    bool const traced = frame.contains("traceId");
    using Names = std::vector<std::string>;
    Names const outer = traced ? Names { "commandId", "id", "payload", "protocolVersion", "traceId", "type" }
                               : Names { "commandId", "id", "payload", "protocolVersion", "type" };
    EXPECT_EQ(key_names(frame), outer);
    ASSERT_TRUE(frame["commandId"].is_string());
    auto const command_id = frame["commandId"].get<std::string>();
    EXPECT_EQ(frame["id"], "frame_" + command_id);
    EXPECT_EQ(frame["protocolVersion"], "1");
    EXPECT_EQ(frame["type"], "command");

    auto const& payload = frame["payload"];
    ASSERT_TRUE(payload.is_object());
    Names const inner = traced ? Names { "id", "name", "params", "protocolVersion", "traceId" }
                               : Names { "id", "name", "params", "protocolVersion" };
    EXPECT_EQ(key_names(payload), inner);
    EXPECT_EQ(payload["id"], command_id);
    ASSERT_TRUE(payload["name"].is_string());
    EXPECT_FALSE(payload["name"].get<std::string>().empty());
    EXPECT_EQ(payload["protocolVersion"], "1");
    if (traced) {
        ASSERT_TRUE(frame["traceId"].is_string());
        auto const trace = frame["traceId"].get<std::string>();
        EXPECT_FALSE(trace.empty());
        // Trimming an already trimmed id must change nothing.
        EXPECT_EQ(string_utils::trim(trace), trace);
        EXPECT_EQ(payload["traceId"], trace);
    }
}

TEST(EveryFrame, has_the_envelope_and_writes_keys_in_byte_order)
{
    std::size_t frames = 0;
    for (auto const& row : all_rows()) {
        auto const result = row.build();
        if (!result)
            continue;
        ++frames;
        SCOPED_TRACE(row.what);
        std::string const text = result->dump();

        // With exceptions turned off, bad text gives a discarded value, so the assertion below can
        // print the text.
        auto const parsed = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << text;
        EXPECT_EQ(parsed, *result);
        expect_envelope(parsed);

        KeyOrderReader reader;
        nlohmann::json::sax_parse(text, &reader);
        EXPECT_TRUE(reader.faults.empty()) << text << "\n" << ::testing::PrintToString(reader.faults);
    }
    // Without this the test would pass even if every row were refused and nothing had been
    // checked.
    EXPECT_GT(frames, 0u);
}

TEST(EveryFrame, reader_catches_keys_out_of_order)
{
    KeyOrderReader reader;
    // Checks the reader itself with one fault inside a nested object, one back at the outer level
    // after that object closes, and one in an object within an array.
    nlohmann::json::sax_parse(std::string(R"({"a":{"c":1,"b":2},"é":0,"z":[{"y":1,"x":2}]})"), &reader);
    EXPECT_EQ(reader.faults, (std::vector<std::string> { R"("b" after "c")", R"("z" after "é")", R"("x" after "y")" }));
}

} // namespace

} // namespace frame_table
