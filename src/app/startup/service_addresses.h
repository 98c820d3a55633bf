#pragma once

// The addresses of the maker's services that the environment names for this
// start, handed to the page as __ORVEX_SERVICE_ADDRESSES__ by a script that
// runs before it: an install for another environment, or one pointed at
// local fakes, needs no page storage of its own.
//
//   ORVEX_AUTH_API_BASE         the identity and usage service ("authApiBase")
//   ORVEX_CLOUD_WEB_URL         the cloud sign-in pages ("cloudWebUrl")
//   ORVEX_UPDATE_RESOLVER_BASE  the release resolver ("updateResolverBase")
//   ORVEX_KNOWLEDGE_BASE        the knowledge service ("knowledgeBase")

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace startup {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Only http and https addresses are handed over; anything else is left out.
std::string service_addresses_script(EnvLookup const& lookup);

// The same, from the process environment.
std::string service_addresses_script();

} // namespace startup
