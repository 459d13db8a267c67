// Lines the server leaves on standard error about a connection: who the peer is, and the
// count of connections dropped for want of memory. Neither touches the heap.
#pragma once

#include <string_view>

namespace http::detail {

// "host:port" of the peer into `buf`, without touching the heap (it runs on error paths).
std::string_view PeerName(int fd, char (&buf)[64]) noexcept;

// Connections dropped because no stack could be mapped (or another allocation failed while
// one was set up): counted, and told at most once a second, so running out of memory maps
// does not turn into a storm of log lines.
void NoteDroppedConnection(std::string_view why) noexcept;

}  // namespace http::detail
