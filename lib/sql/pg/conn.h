// The PostgreSQL driver behind sql::Open("postgres", ...): one server connection per handle,
// dialled and logged in by the first statement run, each statement sent as one batch of the
// extended query protocol with text parameters and text results, rows streamed from the socket.
// The socket is non-blocking and every wait on it goes through base::WaitFd: inside a coroutine
// of the HTTP server it suspends only that coroutine.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/sql/pg/wire.h"
#include "lib/sql/sql.h"

namespace sql::pg {

// A handle that dials the host and port of `dsn` on first use.
std::unique_ptr<DB> NewDB(std::string dsn);

// A handle that logs in over the already connected stream socket `fd` (it takes it over and
// makes it non-blocking) instead of dialling: for the fake servers of tests and for the fuzzer.
std::unique_ptr<DB> NewDBOnSocket(int fd, std::string dsn);

// Converts one text-format column value into `dest`; the error text is the cause part of a
// scan error ("converting NULL to string is unsupported", ...).
base::Error ConvertInto(const Field& value, const Dest& dest);

}  // namespace sql::pg
