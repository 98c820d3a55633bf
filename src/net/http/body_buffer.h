#pragma once

// The buffer a whole (not streamed) body gathers in. A large one is backed by
// huge pages where the system allows it: filling tens of megabytes of fresh
// memory page by page costs a fault per 4 KiB, which on a virtual machine can
// cost more than receiving the bytes.

#include <cstddef>
#include <string>

namespace net_http::detail {

// Makes room for at least `wanted` bytes in all, growing geometrically, but
// never beyond `ceiling` (zero: none) when `wanted` is within it.
void make_room_in_body(std::string& body, std::size_t wanted, std::size_t ceiling);

} // namespace net_http::detail
