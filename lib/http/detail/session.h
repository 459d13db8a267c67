// The life of a connection between its requests and through them: an idle connection waits
// without a coroutine for its next request's first bytes (the reactor reads them into its
// landing buffer); then a coroutine reads the request, runs the handler, writes the reply and
// ends when the connection is idle again, or closes it.
#pragma once

#include <memory>

#include "lib/http/detail/conn.h"

namespace http::detail {

// Waits for the next request on `c` (its read deadline set), then serves it.
void AwaitRequest(const std::shared_ptr<Conn>& c);

}  // namespace http::detail
