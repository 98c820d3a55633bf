/*
 * Builds previews of a connector inside an installed template, and private copies of it for
 * configuration, from bytes that passed verification. A capture reads the needed files into memory
 * and gives them one digest; unless the cache holds a snapshot with that digest, the capture is
 * written to a scratch copy and verified. The template is then captured again, and only an
 * unchanged digest lets the snapshot be used and cached. The cache belongs to the broker state and
 * is touched only under the mutex passed along with it. Identity and store root are compared at
 * the start and before each result is returned.
 */
#include "template_package_broker/connectors/connector_preview.h"

#include "fs/create_directories.h"
#include "fs/plain_write.h"
#include "logging/app_home.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/store/broker_state.h"
#include "template_package_broker/connectors/connector_gateway.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/connectors/dependency_validation.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/template_ids.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/unicode_text.h"

#include <nlohmann/json.hpp>

#include <set>

namespace template_package_broker::connector_preview {

using nlohmann::json;

namespace {

// Empty text counts as blank because the loop never runs. Text that cannot be decoded counts as
// not blank, so this test alone does not refuse it.
bool snapshot_name_blank(std::string_view text)
{
    std::size_t at = 0;
    char32_t code_point = 0;
    while (at < text.size()) {
        if (!unicode_text::next_code_point(text, at, code_point))
            return false;
        if (!unicode_text::is_white_space(code_point))
            return false;
    }
    return true;
}

Result<void> write_snapshot_file(file_io::Fs& fs, std::filesystem::path const& path, std::string_view bytes)
{
    if (!file_io::write_file(fs, path, bytes))
        return fail(STAGE_FAILED);
    return {};
}

Result<void> make_snapshot_directories(file_io::Fs& fs, std::filesystem::path const& path)
{
    if (!file_io::create_directories(fs, path, 0777))
        return fail(STAGE_FAILED);
    return {};
}

} // namespace

OpenOperationsCheck open_operations_check()
{
    // The check reads the default filesystem whatever capture is given, so it belongs in a context
    // over that same filesystem, as in try_preview.
    return [](std::filesystem::path const& template_dir) -> Result<void> {
        TRY(ensure_no_native_maintenance(file_io::default_fs(), template_dir));
        return ensure_no_authoring_transaction(file_io::default_fs(), template_dir);
    };
}

ConfigurationSource::~ConfigurationSource()
{
    release();
}

void ConfigurationSource::release()
{
    // A source without a filesystem or directory has nothing to remove. Clearing the name makes a
    // second release, such as the destructor's, do nothing.
    if (fs && !directory.empty())
        (void)file_io::remove_tree(*fs, directory);
    directory.clear();
}

// Reads the template again in full and compares digests; the private copy is not looked at. An
// entry that is no longer a connector gives REF_INVALID, changed content INSTALL_CONFLICT.
Result<void> ConfigurationSource::assert_current() const
{
    auto const captured = TRY(capture(*fs, open_operations, template_dir, dependency_id));
    if (!captured)
        return fail(REF_INVALID);
    if (captured->digest != digest)
        return fail(INSTALL_CONFLICT);
    return {};
}

// Unlike a plain preview, this requires a readable instance id. The caller owns the returned
// source, and destroying it deletes the copy.
Result<std::unique_ptr<ConfigurationSource>> prepare_configuration(SnapshotContext const& context, std::mutex& mutex,
    std::shared_ptr<Cache>& cache, std::filesystem::path const& template_dir, std::string_view dependency_id,
    mcp_editable_config::TemplateMaintenanceIdentity const& identity)
{
    (void)TRY(native_instance_id(context.fs, template_dir));
    auto const verified = TRY(snapshot(context, mutex, cache, template_dir, dependency_id, identity, std::nullopt));
    // An empty snapshot means the dependency is of another kind. A preview reports that as
    // "nothing here", but there is no connector to configure, so it is an error.
    if (!verified)
        return fail(MANIFEST_INVALID);
    auto source = std::make_unique<ConfigurationSource>();
    // Only a pointer is kept, so the filesystem behind the context must outlive the source.
    source->fs = &context.fs;
    source->open_operations = context.open_operations;
    // Named before anything is written, because release removes only what this field names, a
    // half-written copy included.
    source->directory = context.work_root / opaque_ref("connector-configuration");
    source->template_dir = template_dir;
    source->dependency_id = std::string(dependency_id);
    source->digest = verified->digest;
    // Any failure below drops the source, and with it the copy.
    TRY(materialize(context.fs, *verified, source->directory));
    // The snapshot's own second capture came before the copy was written, so the template is
    // compared once more now that the copy is complete.
    TRY(source->assert_current());
    TRY(context.current());
    return source;
}

// Counts contents only, not paths or digests: a 200-byte manifest with files of 1,000 and 300
// bytes gives 1,500.
std::uint64_t Snapshot::size() const
{
    std::uint64_t total = manifest_bytes.size();
    for (auto const& [path, bytes] : file_bytes)
        total += bytes.size();
    return total;
}

// Compares field by field in this order. The identity revision takes part, so signing in again as
// the same user leads to different keys.
bool CacheKey::operator<(CacheKey const& other) const
{
    return std::tie(identity.cloudIdentityRevision, identity.cloudExternalUserId, identity.cloudCompanyId,
               template_dir, dependency_id)
        < std::tie(other.identity.cloudIdentityRevision, other.identity.cloudExternalUserId,
            other.identity.cloudCompanyId, other.template_dir, other.dependency_id);
}

// Drops entries of any other identity as well as old ones. An entry expiring at 5,000 is already
// gone when now is 5,000. The caller holds the mutex.
void Cache::sweep(mcp_editable_config::TemplateMaintenanceIdentity const& identity, std::uint64_t now)
{
    std::erase_if(entries, [&](auto const& item) {
        return item.first.identity != identity || item.second.expires_at_ms <= now;
    });
}

// The caller holds the mutex. The old entry for the key goes first, so its bytes are not counted
// against the new one.
void Cache::insert(CacheKey const& key, std::shared_ptr<Snapshot const> snapshot, std::uint64_t now)
{
    entries.erase(key);
    std::uint64_t const size = snapshot->size();
    // A snapshot larger than the whole cache would empty it and still not fit, so it is left out;
    // the caller keeps using its own pointer.
    if (size > CACHE_MAX_BYTES)
        return;
    // Evicts the entry closest to expiry until both limits hold, adding up the sizes anew each
    // round. With a limit of 100, 70 held and 50 to add, an entry of 30 goes, and 40 + 50 then
    // fits.
    for (;;) {
        std::uint64_t held = 0;
        for (auto const& [cached_key, entry] : entries)
            held += entry.snapshot->size();
        bool const full = entries.size() >= CACHE_MAX_ENTRIES;
        if (!full && (held + size <= CACHE_MAX_BYTES || entries.empty()))
            break;
        auto earliest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->second.expires_at_ms < earliest->second.expires_at_ms)
                earliest = it;
        entries.erase(earliest);
    }
    // Stops at the largest value instead of wrapping round, since a wrapped sum would be a small
    // number and the next sweep would drop the entry.
    std::uint64_t const expires = now > UINT64_MAX - CACHE_LIFE_MS ? UINT64_MAX : now + CACHE_LIFE_MS;
    entries.emplace(key, Entry { expires, std::move(snapshot) });
}

Result<std::optional<std::string>> optional_regular(file_io::Fs& fs, std::filesystem::path const& path, std::uint64_t cap)
{
    auto const st = fs.lstat(path);
    // Only a missing file is an empty result. Other lstat errors go on to the read, which reports
    // them. lstat does not follow links, so a dangling link counts as present.
    if (!st && st.error().code == file_io::NOT_FOUND)
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(import_transaction::read_regular(fs, path, cap)));
}

// Reads one dependency into memory without writing anything. The result is a snapshot for a
// connector, an empty optional for another kind, and an error if the template is damaged, busy or
// lacks the id.
Result<std::optional<Snapshot>> capture(file_io::Fs& fs, OpenOperationsCheck const& open_operations,
    std::filesystem::path const& template_dir, std::string_view dependency_id)
{
    // The id is used as a directory name further down. A bare relative name has no parent path,
    // and a filesystem root is its own parent; neither can be a template inside a store.
    if (!preview::previewable_dependency_id(dependency_id) || !template_dir.has_parent_path()
        || template_dir.parent_path() == template_dir)
        return fail(PATH_INVALID);
    TRY(import_transaction::require_directory(fs, template_dir.parent_path()));
    TRY(import_transaction::require_directory(fs, template_dir));
    if (open_operations)
        TRY(open_operations(template_dir));

    std::string const manifest_text
        = TRY(import_transaction::read_regular(fs, template_dir / "template-dependencies.json", MANIFEST_MAX_BYTES));
    auto const manifest = read_dependency_manifest(manifest_text);
    if (!manifest || manifest->schema_version != 1)
        return fail(MANIFEST_INVALID);
    // Every entry is validated, not just the requested one, so a duplicate id or blank display
    // name elsewhere in the manifest also refuses the capture.
    std::set<std::string, std::less<>> seen;
    for (auto const& entry : manifest->dependencies) {
        if (!seen.insert(entry.id).second || !valid_dependency_id(entry.id, entry.kind)
            || snapshot_name_blank(entry.display_name))
            return fail(MANIFEST_INVALID);
    }
    auto const found = std::find_if(manifest->dependencies.begin(), manifest->dependencies.end(),
        [&](auto const& entry) { return entry.id == dependency_id; });
    if (found == manifest->dependencies.end())
        return fail(REF_INVALID);
    if (found->kind != "connector")
        return std::optional<Snapshot>();

    // The instance file may be absent, but one that is present must yield a valid instance id. Its
    // bytes go into the digest below.
    auto const instance = TRY(optional_regular(fs, template_dir / "template-instance.json", INSTANCE_FILE_MAX_BYTES));
    if (instance)
        (void)TRY(native_instance_id(fs, template_dir));
    std::filesystem::path const dependency_dir = template_dir / "dependencies" / std::string(dependency_id);
    TRY(import_transaction::require_directory(fs, template_dir / "dependencies"));
    TRY(import_transaction::require_directory(fs, dependency_dir));

    // Keys are relative to the template directory, so the same strings serve as listed paths, as
    // proof keys and as the layout of a copy.
    std::string const prefix = "dependencies/" + std::string(dependency_id) + "/";
    Snapshot snapshot;
    snapshot.file_bytes[prefix + "package.orvex-connector"] = TRY(
        import_transaction::read_regular(fs, dependency_dir / "package.orvex-connector", CONNECTOR_PACKAGE_MAX_BYTES));
    snapshot.file_bytes[prefix + "config.snapshot.json"]
        = TRY(import_transaction::read_regular(fs, dependency_dir / "config.snapshot.json", SIDE_FILE_MAX_BYTES));
    // An absent metadata file adds no entry, so the digest tells it apart from an empty one.
    if (auto metadata = TRY(optional_regular(fs, dependency_dir / "resource.metadata.json", SIDE_FILE_MAX_BYTES)))
        snapshot.file_bytes[prefix + "resource.metadata.json"] = std::move(*metadata);

    json files = json::array();
    for (auto const& [path, bytes] : snapshot.file_bytes) {
        snapshot.file_list.push_back({ path, bytes.size(), sha256_digest(bytes) });
        files.push_back({ { "path", path }, { "sha256", snapshot.file_list.back().sha256 }, { "size", bytes.size() } });
    }
    json entry;
    try {
        json const parsed = json::parse(manifest_text);
        // The entry is copied whole from the raw JSON instead of being rebuilt from the parsed
        // fields, so the reduced manifest keeps it as written.
        for (auto const& candidate : parsed.at("dependencies"))
            if (candidate.at("id") == json(std::string(dependency_id)))
                entry = candidate;
        // The digest covers the full manifest text, so an edit to another dependency changes it
        // too. A missing instance file is recorded as null, so adding or removing that file also
        // shows. The default json object sorts its keys, which keeps the dumped text stable.
        json const description { { "files", std::move(files) },
            { "instance", instance ? json(sha256_digest(*instance)) : json(nullptr) },
            { "manifest", sha256_digest(manifest_text) } };
        snapshot.digest = sha256_digest(description.dump());
        // The reduced manifest lists this connector alone, since the snapshot carries no files for
        // the other dependencies.
        snapshot.manifest_bytes = json { { "dependencies", json::array({ entry }) }, { "schema_version", 1 } }.dump();
    } catch (json::exception const&) {
        return fail(MANIFEST_INVALID);
    }
    // Asked a second time because maintenance or authoring may have begun while the files were
    // being read.
    if (open_operations)
        TRY(open_operations(template_dir));
    return std::optional<Snapshot>(std::move(snapshot));
}

// Writes the files and then the reduced manifest. On failure it leaves what was already written,
// so the callers remove the target.
Result<void> materialize(file_io::Fs& fs, Snapshot const& snapshot, std::filesystem::path const& target)
{
    TRY(make_snapshot_directories(fs, target));
    for (auto const& [path, bytes] : snapshot.file_bytes) {
        std::filesystem::path const relative(path);
        if (!relative.has_parent_path())
            return fail(PATH_INVALID);
        TRY(make_snapshot_directories(fs, target / relative.parent_path()));
        TRY(write_snapshot_file(fs, target / relative, bytes));
    }
    return write_snapshot_file(fs, target / "template-dependencies.json", snapshot.manifest_bytes);
}

// Verifies a scratch copy written from memory, not the template directory, so what gets checked is
// exactly the bytes the snapshot holds.
Result<void> verify(file_io::Fs& fs, Snapshot const& snapshot, std::filesystem::path const& work_root,
    ConnectorVerifier const& verifier)
{
    std::filesystem::path const copy = work_root / opaque_ref("connector-preview");
    // TRY returns from the enclosing function, here the lambda, so the copy is removed below on
    // failure as well as on success.
    auto outcome = [&]() -> Result<void> {
        TRY(materialize(fs, snapshot, copy));
        PackageFileIndex proofs;
        for (auto const& file : snapshot.file_list)
            proofs.emplace(file.path, file);
        // The callback refuses whatever it is handed, as the reduced manifest holds one connector
        // entry and nothing else.
        return validate_dependency_manifest_with_proofs(fs, snapshot.manifest_bytes, proofs, copy, verifier,
            [](auto const&, auto, auto, auto const&) -> Result<void> { return fail(MANIFEST_INVALID); }, nullptr);
    }();
    (void)file_io::remove_tree(fs, copy);
    return outcome;
}

// Returns a null pointer when the dependency is no connector. The mutex is held only around the
// cache, not during verification, so two callers may verify the same content at once; the later
// insert replaces the earlier.
Result<std::shared_ptr<Snapshot const>> snapshot(SnapshotContext const& context, std::mutex& mutex,
    std::shared_ptr<Cache>& cache, std::filesystem::path const& template_dir, std::string_view dependency_id,
    mcp_editable_config::TemplateMaintenanceIdentity const& identity, std::optional<std::string_view> expected_digest)
{
    TRY(context.current());
    auto captured = TRY(capture(context.fs, context.open_operations, template_dir, dependency_id));
    if (!captured)
        return std::shared_ptr<Snapshot const>();
    // The caller may name the digest it was shown before. If the files have changed since, it is
    // told so before any verification is spent on them.
    if (expected_digest && *expected_digest != captured->digest)
        return fail(PREVIEW_CHANGED);
    CacheKey const key { identity, template_dir, std::string(dependency_id) };
    std::shared_ptr<Snapshot const> used;
    {
        std::lock_guard lock(mutex);
        if (cache) {
            // Sweeping before the lookup means an expired entry or one of another identity cannot
            // be a hit.
            cache->sweep(identity, context.now());
            auto const hit = cache->entries.find(key);
            // A hit must also match the bytes just read. An entry for older content is passed over
            // and replaced by the insert below.
            if (hit != cache->entries.end() && hit->second.snapshot->digest == captured->digest)
                used = hit->second.snapshot;
        }
    }
    if (!used) {
        TRY(verify(context.fs, *captured, context.work_root, context.verifier));
        // The capture is moved from here, so the comparison further down uses the digest in used.
        used = std::make_shared<Snapshot const>(std::move(*captured));
    }
    // Verification may wait on the Gateway, and the template can change meanwhile. The second
    // capture makes sure the verified bytes are still the installed ones, on a cache hit too.
    auto const again = TRY(capture(context.fs, context.open_operations, template_dir, dependency_id));
    if (!again || again->digest != used->digest)
        return fail(PREVIEW_CHANGED);
    TRY(context.current());
    {
        std::lock_guard lock(mutex);
        if (!cache)
            cache = std::make_shared<Cache>();
        // A hit is inserted again as well, which starts its lifetime anew, so a snapshot in steady
        // use does not expire.
        cache->insert(key, used, context.now());
    }
    return used;
}

Result<std::optional<preview::Preview>> preview_snapshot(SnapshotContext const& context, std::mutex& mutex,
    std::shared_ptr<Cache>& cache, std::filesystem::path const& template_dir, std::string_view dependency_id,
    mcp_editable_config::TemplateMaintenanceIdentity const& identity, std::optional<std::string_view> expected_digest,
    preview::Selection const& selection)
{
    auto const verified = TRY(snapshot(context, mutex, cache, template_dir, dependency_id, identity, expected_digest));
    if (!verified)
        return std::optional<preview::Preview>();
    // Contents come from the snapshot in memory and not from disk, so the page is shown the bytes
    // that were verified even if the files change now.
    auto answer = TRY(preview::preview_files(verified->file_list, verified->digest, dependency_id, selection,
        [&verified](TemplatePackageFile const& file) -> Result<std::string> {
            auto const found = verified->file_bytes.find(file.path);
            if (found == verified->file_bytes.end())
                return fail(REF_INVALID);
            return found->second;
        }));
    TRY(context.current());
    return std::optional<preview::Preview>(std::move(answer));
}

Result<std::filesystem::path> work_root()
{
    auto const home = logging::app_home_dir();
    if (!home)
        return fail(STAGE_FAILED);
    return *home / "template-package-broker" / "connector-preview";
}

// Removes the whole work root, so it must not run while a preview or a ConfigurationSource still
// has a copy beneath it. Failures are ignored.
void clear_work_root()
{
    if (auto const root = work_root())
        (void)file_io::remove_tree(file_io::default_fs(), *root);
}

Result<std::optional<preview::Preview>> try_preview(TemplatePackageBrokerState& state,
    gateway_runtime::GatewayRuntimeState* gateway, std::string_view template_id, std::string_view dependency_id,
    std::optional<std::string_view> package_digest, preview::Selection const& selection,
    std::function<std::uint64_t()> now)
{
    // The id is joined to the store root at the end of this function, so it has to be a plain
    // directory name first.
    if (!valid_template_directory_id(template_id))
        return fail(PATH_INVALID);
    auto const identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    auto const root = TRY(current_template_root());
    // The lambda that checks the identity borrows the locals above. That holds because the context
    // is used only within this call and is not stored.
    SnapshotContext const context {
        file_io::default_fs(),
        open_operations_check(),
        [gateway](std::filesystem::path const& package, std::string_view digest) {
            return verify_native_connector(gateway, package, digest);
        },
        [&identity, &root]() -> Result<void> {
            auto const now_identity = TRY(mcp_editable_config::current_template_maintenance_identity());
            auto const now_root = TRY(current_template_root());
            // The root is compared besides the identity, so an answer read from one store is not
            // returned after the store has moved.
            if (now_identity != identity || now_root != root)
                return fail(IDENTITY_CHANGED);
            return {};
        },
        TRY(work_root()),
        now ? std::move(now) : [] { return now_ms(); },
    };
    // The digest from the page becomes the expected one, so asking with an outdated digest ends in
    // PREVIEW_CHANGED. Cache and mutex live in the broker state, which lets later calls reuse a
    // verification.
    return preview_snapshot(context, state.connector_preview_mutex, state.connector_preview,
        root / std::string(template_id), dependency_id, identity, package_digest, selection);
}

} // namespace template_package_broker::connector_preview
