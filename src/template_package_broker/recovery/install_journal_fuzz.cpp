// libFuzzer target for the install journal: a journal read and found valid
// for "weekly" names a partial and a backup directory built on one reference.

#include "template_package_broker/recovery/install_journal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const journal = read_install_journal(text);
    if (!journal || !validate_install_journal(*journal, "/templates/weekly"))
        return 0;
    std::string_view ref = journal->partial;
    if (!ref.starts_with(".weekly.") || !ref.ends_with(".partial"))
        std::abort();
    ref = ref.substr(8, ref.size() - 8 - 8);
    if (ref.empty() || ref.size() > 128 || journal->backup != install_backup_name("weekly", ref)
        || journal->target != "weekly" || journal->schema_version != 1)
        std::abort();
    return 0;
}
