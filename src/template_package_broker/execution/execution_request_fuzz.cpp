// libFuzzer target for request admission: a frame whose id is valid has the
// 38-byte form, a cancel of any frame changes nothing without a running
// Gateway, and every result frame has exactly the keys the Gateway reads,
// its failure code one of the three it knows.

#include "template_package_broker/execution/execution_requests.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker;
    auto const frame = nlohmann::json::parse(data, data + size, nullptr, false);
    if (frame.is_discarded() || !frame.is_object())
        return 0;
    if (execution::valid_request_id(frame)) {
        auto const& id = frame["requestId"].get_ref<std::string const&>();
        if (id.size() != 38 || !id.starts_with("texec_"))
            std::abort();
    }
    execution::cancel_request(nullptr, 1, frame);
    execution::admit_request({}, 1, frame);
    if (execution::active_request_count() != 0)
        std::abort();
    auto const id = execution::valid_request_id(frame) ? frame["requestId"].get<std::string>() : std::string("texec_x");
    auto const error = frame.value("error", std::string());
    auto const result = execution::result_frame(id, std::unexpected(error));
    auto const code = result["error"]["code"].get<std::string>();
    if (result.size() != 5 || (code != error && code != "template.package.prepare_failed"))
        std::abort();
    if (code == error && error != "template.package.cancelled" && error != "template.package.identity_changed"
        && error != "template.package.prepare_failed")
        std::abort();
    return 0;
}
