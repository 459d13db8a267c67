// The client when memory runs out, against the real PostgreSQL: a process limited in address
// space (as under `prlimit --as`) reads many large rows at once. A failed allocation must be an
// error of the step that made it and cost only that connection; closing and draining must
// never throw (a throw from a destructor ends the process).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "lib/sql/sql.h"
#include "tests/lib/sql/testenv.h"
#include "tests/support/sanitized.h"

namespace {

using sqltest::Dsn;
using sqltest::Role;

// A sanitizer's shadow memory needs far more address space.
constexpr bool kSanitized = testsupport::kSanitized;

constexpr int kReaders = 12;
constexpr std::size_t kRow = 20'000'000;

struct Outcome {
  int whole = 0;       // rows read and scanned in full
  int no_memory = 0;   // steps that failed for want of memory, with the client's error
  int other = 0;       // anything else: a wrong value or an unexpected error
  bool after = false;  // a statement after the storm works
};

// Every reader takes its first 20 MB row, waits until all hold theirs, then copies it out
// and drops the row set with a 40 MB row still unread, which the close must read past. The
// readers' threads start before `limit` runs (the limit is what the client meets, not what
// making a thread's stack meets), and wait for it.
Outcome Storm(void (*limit)()) {
  Outcome out;
  std::atomic<int> whole{0}, no_memory{0}, other{0};
  std::barrier sync(kReaders);
  std::latch go(1);
  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      go.wait();
      auto classify = [&](const base::Error& e) {
        if (e.Is(base::ErrorKind::kInternal) && e.Text() == sql::kErrNoMemory) {
          ++no_memory;
        } else {
          ++other;
          std::fprintf(stderr, "unexpected: %s\n", e.Text().c_str());
        }
      };
      auto [db, oerr] = sql::Open("postgres", Dsn("SCRAM"));
      auto [stmt, perr] =
          db->Prepare("select repeat('x', $1::int * g) from generate_series(1, 2) g");
      if (perr) {
        classify(perr);
        sync.arrive_and_drop();
        return;
      }
      auto [rows, qerr] = stmt->Query({static_cast<std::int64_t>(kRow)});
      if (qerr || !rows->Next()) {
        classify(qerr ? qerr : rows->Err());
        sync.arrive_and_drop();
        return;
      }
      sync.arrive_and_wait();
      std::string v;
      if (base::Error e = rows->Scan(v)) {
        classify(e);
      } else if (v.size() == kRow && v.find_first_not_of('x') == std::string::npos) {
        ++whole;
      } else {
        ++other;
      }
      // Dropped with the second row unread: the close reads past it.
    });
  }
  limit();
  go.count_down();
  for (auto& t : readers) t.join();
  out.whole = whole;
  out.no_memory = no_memory;
  out.other = other;
  auto [db, oerr] = sql::Open("postgres", Dsn("SCRAM"));
  auto [stmt, perr] = db->Prepare("select length(repeat('y', $1::int))");
  std::int64_t n = 0;
  out.after = !perr && !stmt->QueryRow({static_cast<std::int64_t>(kRow)}).Scan(n) && n == kRow;
  return out;
}

TEST(Memory, LimitedProcessSurvivesManyLargeRows) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit and a sanitizer's shadow do not mix";
  ASSERT_FALSE(Role("SQLTEST_SCRAM_PASSWORD").empty())
      << "no .run/test-roles.env under WEB_SOURCE_DIR: run scripts/postgres-test-roles";
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    const Outcome o = Storm([] {
      const rlimit lim{512u << 20, 512u << 20};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(2);
    });
    const ssize_t w = ::write(pipefd[1], &o, sizeof o);
    ::_exit(w == sizeof o ? 0 : 3);
  }
  ::close(pipefd[1]);
  Outcome o;
  const ssize_t r = ::read(pipefd[0], &o, sizeof o);
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the limited process died of signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(r, static_cast<ssize_t>(sizeof o));
  EXPECT_EQ(o.whole + o.no_memory, kReaders) << o.other << " readers failed otherwise";
  EXPECT_GT(o.no_memory, 0) << "the limit never bit: the test shows nothing";
  EXPECT_TRUE(o.after) << "the process does not serve after running out of memory";
}

}  // namespace
