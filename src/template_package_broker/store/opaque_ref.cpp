/*
 * Makes template package identifiers by handing the prefix to the file selection broker's
 * reference generator.
 */
#include "template_package_broker/store/opaque_ref.h"

#include "gateway/file_selection_broker/file_selection_broker.h"

namespace template_package_broker {

std::string opaque_ref(std::string_view prefix)
{
    return file_selection_broker::reference_with_prefix(prefix);
}

} // namespace template_package_broker
