/*
 * Works out which template instance an open authoring transaction belongs to and has the Gateway
 * core recover it. The transaction record is read and checked first, then the instance id is taken
 * from the template's files or from the backup directory, and each binding in the record is
 * compared with it. Only then is the request sent, and the answer counts only if identity and root
 * are still the same afterwards.
 */
#include "template_package_broker/recovery/authoring_recovery.h"

#include "fs/regular_file.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <sys/stat.h>

namespace template_package_broker {

using nlohmann::json;

namespace {

// Neither '.' nor '/' is allowed, so a name built from these characters stays a single path
// component.
bool backup_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Result<json> read_transaction(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto const text = file_io::read_regular(fs, path, AUTHORING_TRANSACTION_MAX_BYTES, file_io::FinalLink::Refuse);
    if (!text)
        return fail(AUTHORING_RECOVERY_REQUIRED);
    // With exceptions off, bad syntax gives a discarded value, which is not an object either, so
    // the one check below catches both cases.
    auto record = json::parse(*text, nullptr, false);
    if (!record.is_object())
        return fail(AUTHORING_RECOVERY_REQUIRED);
    return record;
}

// A value written as 1.0 is parsed as floating point and refused, as is the string "1".
bool is_integer_one(json const& record, char const* key)
{
    auto const it = record.find(key);
    return it != record.end() && (it->is_number_unsigned() || it->is_number_integer()) && it->get<std::int64_t>() == 1;
}

// Absent and wrongly typed fields both come back empty, and the caller's checks on state and
// backup refuse an empty string.
std::string text_or_empty(json const& record, char const* key)
{
    auto const it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

Result<void> ensure_no_authoring_transaction(file_io::Fs& fs, std::filesystem::path const& template_dir)
{
    // lstat looks at the name itself, so even a link that points nowhere counts as present.
    auto const st = fs.lstat(template_dir / std::string(AUTHORING_TRANSACTION_NAME));
    if (!st && st.error().code == file_io::NOT_FOUND)
        return {};
    return fail(AUTHORING_RECOVERY_REQUIRED);
}

bool valid_authoring_backup_name(std::string_view name)
{
    if (!name.starts_with(AUTHORING_BACKUP_PREFIX))
        return false;
    std::string_view const rest = name.substr(AUTHORING_BACKUP_PREFIX.size());
    // all_of is true for an empty range, so the bare prefix needs its own test. The limit of 128
    // applies to the part after the prefix.
    return !rest.empty() && rest.size() <= 128 && std::all_of(rest.begin(), rest.end(), backup_char);
}

Result<std::string> authoring_recovery_instance(file_io::Fs& fs, std::filesystem::path const& template_dir)
{
    json const record = TRY(read_transaction(fs, template_dir / std::string(AUTHORING_TRANSACTION_NAME)));
    std::string const state = text_or_empty(record, "state");
    std::string const backup = text_or_empty(record, "backup");
    // This must come before the backup name is joined to a path below.
    if (!is_integer_one(record, "schemaVersion") || (state != "prepared" && state != "committed")
        || !valid_authoring_backup_name(backup))
        return fail(AUTHORING_RECOVERY_REQUIRED);

    std::string instance;
    if (fs.stat(template_dir / "template-instance.json")) {
        instance = TRY(native_instance_id(fs, template_dir));
    } else {
        auto const backup_dir = template_dir / backup;
        // Without a backup directory nothing is left to name the instance. Something else at that
        // name, such as a plain file, already fails inside the call with the same code.
        if (!TRY(install_directory_exists(fs, backup_dir)))
            return fail(INSTALL_CONFLICT);
        instance = TRY(native_instance_id(fs, backup_dir));
    }

    auto const bindings = record.find("bindings");
    if (bindings == record.end() || !bindings->is_array())
        return fail(AUTHORING_RECOVERY_REQUIRED);
    // An empty array passes: no binding contradicts the instance found in the files.
    for (auto const& binding : *bindings) {
        if (!binding.is_object())
            return fail(AUTHORING_RECOVERY_REQUIRED);
        auto const identity = binding.find("identity");
        if (identity == binding.end() || !identity->is_object())
            return fail(AUTHORING_RECOVERY_REQUIRED);
        auto const id = identity->find("templateInstanceId");
        // The type is tested first because get_ref throws on a value that is not a string.
        if (id == identity->end() || !id->is_string() || id->get_ref<std::string const&>() != instance)
            return fail(AUTHORING_RECOVERY_REQUIRED);
    }
    return instance;
}

Result<void> recover_authoring(file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* gateway,
    std::string_view template_id, std::string_view existing_file_path)
{
    // Checked before the id becomes part of a path; "../t1" is refused here.
    if (!valid_template_directory_id(template_id))
        return fail(PATH_INVALID);
    // Identity and root are noted before the request so they can be compared once the answer is
    // in.
    auto const identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    auto const root = TRY(current_template_root());
    auto const template_dir = root / std::string(template_id);
    static constexpr std::array<std::string_view, 1> ALLOWED { AUTHORING_TRANSACTION_NAME };
    TRY(validate_fixed_template_path(fs, template_dir, std::filesystem::path(std::string(existing_file_path)), ALLOWED));
    std::string const instance = TRY(authoring_recovery_instance(fs, template_dir));

    json const answer = TRY(request_template_control(gateway, "template.authoring.recover",
        json { { "templateId", std::string(template_id) }, { "templateInstanceId", instance } }));

    // The user may switch accounts while the request is waiting. A confirmation that arrives then
    // must not be reported as success for the new identity.
    auto const identity_after = TRY(mcp_editable_config::current_template_maintenance_identity());
    auto const root_after = TRY(current_template_root());
    if (identity != identity_after || root != root_after)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    // The object test comes first because value() throws on other types. A missing field defaults
    // to null, which matches none of the expected values, and "recovered" must be the boolean
    // true, not the string "true".
    if (!answer.is_object() || answer.value("templateId", json()) != template_id
        || answer.value("templateInstanceId", json()) != instance || answer.value("recovered", json()) != json(true))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    return {};
}

} // namespace template_package_broker
