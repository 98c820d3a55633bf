/*
 * Describes the command table as JSON, with one list of commands and one of the records they can
 * take. Ordered JSON writes keys in the order they are assigned, so the order of assignments here
 * is the order in the output. A test compares the result with a stored manifest, so moving an
 * assignment means regenerating that file.
 */
#include "app/dispatch/manifest.h"

#include "app/dispatch/records.h"

namespace app {

namespace {

using nlohmann::ordered_json;

void add_type(ordered_json& out, ArgType type, const RecordSpec* record)
{
    out["type"] = arg_type_name(type);
    // Types without a record leave the key out rather than writing null.
    if (record)
        out["record"] = record->name;
}

ordered_json record_manifest(const RecordSpec& record)
{
    ordered_json out;
    out["name"] = record.name;
    // A record of choices is one of a few texts, so it ends here with no fields, array length or
    // closed flag.
    if (!record.choices.empty()) {
        out["choices"] = record.choices;
        return out;
    }
    ordered_json fields = ordered_json::array();
    for (const RecordField& field : record.fields) {
        ordered_json entry;
        entry["key"] = field.key;
        add_type(entry, field.type, field.record);
        entry["optional"] = field.optional;
        fields.push_back(std::move(entry));
    }
    out["fields"] = std::move(fields);
    // Fewest and most elements of the array form. With three fields, a minimum of 0 gives [3,3]
    // and a minimum of 2 gives [2,3].
    out["arrayLength"] = { record.min_array_length ? record.min_array_length : record.fields.size(), record.fields.size() };
    out["closed"] = record.closed;
    return out;
}

} // namespace

ordered_json command_manifest(const CommandTable& table)
{
    ordered_json commands = ordered_json::array();
    for (const CommandSpec& spec : table.commands()) {
        ordered_json command;
        command["name"] = spec.name;
        command["kind"] = spec.kind == CommandKind::Sync ? "sync" : "async";
        command["owner"] = spec.owner;
        // States and the app handle go into one list and page arguments into the other, each in
        // declared order.
        ordered_json native = ordered_json::array();
        ordered_json args = ordered_json::array();
        for (const InputSpec& input : spec.inputs) {
            ordered_json entry;
            switch (input.source) {
            case InputSource::State:
                entry["state"] = input.state.type_name;
                entry["param"] = input.name;
                native.push_back(std::move(entry));
                break;
            case InputSource::App:
                entry["app"] = input.name;
                native.push_back(std::move(entry));
                break;
            case InputSource::Page:
                entry["key"] = input.name;
                add_type(entry, input.type, input.record);
                entry["optional"] = input.optional;
                args.push_back(std::move(entry));
                break;
            }
        }
        // Set even when empty, so a command without inputs still has both lists.
        command["native"] = std::move(native);
        command["args"] = std::move(args);
        commands.push_back(std::move(command));
    }
    ordered_json records = ordered_json::array();
    // Takes the records from their own list, not from the commands, so one that no command uses is
    // listed too.
    for (const RecordSpec* record : records::all_records())
        records.push_back(record_manifest(*record));
    ordered_json manifest;
    manifest["commands"] = std::move(commands);
    manifest["records"] = std::move(records);
    return manifest;
}

std::string command_manifest_text(const CommandTable& table)
{
    ordered_json manifest = command_manifest(table);
    std::string text = "{\n";
    bool first_section = true;
    for (auto& [section, entries] : manifest.items()) {
        // The comma is written before a section, except the first, so none trails the last.
        text += first_section ? "" : ",\n";
        first_section = false;
        text += "  " + ordered_json(section).dump() + ": [\n";
        // Puts each entry on one line in compact form, so a change to one command touches one
        // line. Of two entries, the first ends in a comma and the last does not.
        for (std::size_t i = 0; i < entries.size(); ++i)
            text += "    " + entries[i].dump() + (i + 1 < entries.size() ? ",\n" : "\n");
        text += "  ]";
    }
    return text + "\n}\n";
}

} // namespace app
