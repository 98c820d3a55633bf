#pragma once

// What "verify" and "prepare" stage on their way (the local package, then
// the snapshot package and its directory) must not outlive a request that
// fails, is cancelled or only verifies. The guard records each as it is made
// and undoes them when destroyed; a kept guard keeps the last package it
// recorded and its directory. It never fails and never reports: what it
// cannot remove stays, and staged packages still expire on their own.

#include "fs/fs.h"
#include "template_package_broker/store/broker_state.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace template_package_broker::execution {

class PreparedCleanup {
public:
    // `state` is null while the broker state is not registered; `data_dir`
    // is absent without an application data directory.
    PreparedCleanup(file_io::Fs& fs, TemplatePackageBrokerState* state, std::optional<std::filesystem::path> data_dir);
    ~PreparedCleanup();
    PreparedCleanup(PreparedCleanup const&) = delete;
    PreparedCleanup& operator=(PreparedCleanup const&) = delete;

    void add_ref(std::string reference) { m_refs.push_back(std::move(reference)); }
    void set_directory(std::filesystem::path directory) { m_directory = std::move(directory); }
    void keep() { m_keep = true; }

private:
    file_io::Fs& m_fs;
    TemplatePackageBrokerState* m_state;
    std::optional<std::filesystem::path> m_data_dir;
    std::vector<std::string> m_refs;
    std::optional<std::filesystem::path> m_directory;
    bool m_keep = false;
};

} // namespace template_package_broker::execution
