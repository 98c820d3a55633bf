#include "gateway/commands/skill_packages.h"

#include <atomic>

namespace gateway_commands {

namespace {

// FIXME: forward to the file-selection broker's selection check, reference
// generator and registry once that area has them; until then no package can
// be handed over.
class UnboundSkillPackageBroker final : public SkillPackageBroker {
public:
    std::uint64_t now_ms() override { return 0; }
    std::string generate_source_file_ref() override { return {}; }
    std::expected<PreparedSkillPackage, std::string> prepare_skill_package_selection(std::filesystem::path const&,
        std::uint64_t) override
    {
        return std::unexpected(std::string("package.source_ref_generation_failed"));
    }
    std::expected<void, std::string> register_source_ref(std::string const&, std::uint64_t, std::uint64_t) override
    {
        return std::unexpected(std::string("package.source_ref_generation_failed"));
    }
    void unregister_source_ref(std::string const&) override { }
};

std::atomic<SkillPackageBroker*>& installed_skill_package_broker()
{
    static std::atomic<SkillPackageBroker*> installed { new UnboundSkillPackageBroker };
    return installed;
}

} // namespace

SkillPackageBroker& default_skill_package_broker()
{
    return *installed_skill_package_broker().load();
}

void install_skill_package_broker(SkillPackageBroker& broker)
{
    installed_skill_package_broker().store(&broker);
}

} // namespace gateway_commands
