#pragma once

// The template broker's state for the whole run: verified packages staged
// for later steps, by managed reference; packages prepared for publishing,
// by upload reference; and the cache of verified connector snapshots. Each
// member has its own lock, held for one lookup, insert or sweep, never two
// at once and never around file-system work.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace template_package_broker {

// An entry of each table, made by the step that stages, prepares or
// verifies it.
struct ManagedPackage;
struct PreparedPublishPackage;
namespace connector_preview {
struct Cache;
}

struct TemplatePackageBrokerState {
    std::mutex managed_mutex;
    std::map<std::string, std::shared_ptr<ManagedPackage const>> managed;
    std::mutex prepared_publish_mutex;
    std::map<std::string, std::shared_ptr<PreparedPublishPackage const>> prepared_publish;
    std::mutex connector_preview_mutex;
    // Made with the first snapshot it keeps.
    std::shared_ptr<connector_preview::Cache> connector_preview;
};

} // namespace template_package_broker
