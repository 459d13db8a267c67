// SQL as the database cluster's superuser, for test fixtures: the one way tests run a program
// as another account. psql starts in "/" and reads its SQL from standard input, so the postgres
// account needs no right to enter the checkout or the build tree (which may sit in a directory
// only root may enter), and it never sees the client variables a test sets for the code under test.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

struct PsqlResult {
  bool ok = false;  // psql exited with 0 and printed nothing on standard error
  std::string out;  // standard output: unaligned, tuples only
  std::string err;  // standard error, or why psql could not be started
};

// Runs `sql` with psql as the postgres account over the local socket to port 5432, stopping at
// the first error. Notices are not reported, so any line on standard error (a warning, an
// error, a complaint of psql's own) fails the call. Safe to call from several threads.
PsqlResult Psql(std::string_view sql, std::string_view database = "trelovanikweb");

}  // namespace testsupport
