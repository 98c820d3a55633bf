/*
 * Connects the skill commands' broker interface to the file-selection broker and holds the
 * process's current instance. The adapter keeps no state of its own: references go into the shared
 * registry, and results are only reshaped. The current instance sits behind one atomic pointer
 * that can be read and replaced from different threads.
 */
#include "gateway_commands/skill_packages.h"

#include "gateway/file_selection_broker/file_selection_broker.h"
#include "gateway/file_selection_broker/ref_registries.h"

#include <atomic>

namespace gateway_commands {

namespace {

namespace broker = ::file_selection_broker;

// The file-selection broker's check, references and process-wide registry.
class FileSelectionSkillBroker final : public SkillPackageBroker {
public:
    std::uint64_t now_ms() override { return broker::current_epoch_ms(); }
    std::string generate_source_file_ref() override { return broker::generate_source_file_ref(); }

    std::expected<PreparedSkillPackage, std::string> prepare_skill_package_selection(std::filesystem::path const& path,
        std::uint64_t now_ms) override
    {
        auto prepared = broker::prepare_skill_package_selection(path, now_ms);
        if (!prepared)
            return std::unexpected(std::move(prepared.error()));
        // Texts and frame are moved out of the broker's result, which is not used afterwards.
        return PreparedSkillPackage {
            .selection = { std::move(prepared->selection.source_file_ref), std::move(prepared->selection.file_name),
                prepared->selection.byte_size },
            .control_frame = std::move(prepared->frame),
            .expires_at_ms = prepared->expires_at,
        };
    }

    std::expected<void, std::string> register_source_ref(std::string const& ref, std::uint64_t expires_at_ms,
        std::uint64_t now_ms) override
    {
        // The registry answers the other way round from this interface: a value is the refusal
        // text, and no value means that the reference was registered.
        if (auto refusal = broker::issued_source_ref_registry::REGISTRY.register_ref(ref, expires_at_ms, now_ms))
            return std::unexpected(std::move(*refusal));
        return {};
    }

    void unregister_source_ref(std::string const& ref) override
    {
        broker::issued_source_ref_registry::REGISTRY.unregister(ref);
    }
};

// The first call creates the adapter, and the language makes that initialisation thread-safe. The
// adapter is never deleted, so references to it stay valid until the process ends.
std::atomic<SkillPackageBroker*>& installed_skill_package_broker()
{
    static std::atomic<SkillPackageBroker*> installed { new FileSelectionSkillBroker };
    return installed;
}

} // namespace

// Two calls can return different brokers if one is installed in between. Work that registers and
// may unregister a reference should therefore keep the one it first obtained.
SkillPackageBroker& default_skill_package_broker()
{
    return *installed_skill_package_broker().load();
}

void install_skill_package_broker(SkillPackageBroker& broker)
{
    // Only the address is stored, without taking ownership. Callers that already hold the previous
    // broker go on using it.
    installed_skill_package_broker().store(&broker);
}

} // namespace gateway_commands
