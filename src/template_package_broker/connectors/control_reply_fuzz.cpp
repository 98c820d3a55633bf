// libFuzzer target for the two reply resolvers: any frame is either claimed
// or left alone without a waiter being touched, and a maintenance error
// always maps to some text.

#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/store/maintenance_waiters.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const frame = nlohmann::json::parse(text, nullptr, false);
    if (frame.is_discarded())
        return 0;
    bool const maintenance = resolve_template_maintenance_frame(frame);
    bool const verification = resolve_connector_verification_frame(frame);
    if (maintenance && verification)
        std::abort();
    if (maintenance_reply_error(frame).empty())
        std::abort();
    if (maintenance_waiters::waiters().size() != 0 || connector_verification_waiters::waiters().size() != 0)
        std::abort();
    return 0;
}
