// The web binary's fatal starts: with 127.0.0.1:8080 already taken, start-up lines only on
// stdout, one time-stamped line on stderr, exit status 1, no retry; likewise with an invalid
// DB_REQUIRE_AUTH.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

struct Outcome {
  std::string out, err;
  int status = -1;
  bool timed_out = false;
};

// Runs `binary` in `dir` with no arguments, collecting both streams until it exits.
Outcome RunIn(const std::string& binary, const std::string& dir, std::chrono::seconds limit) {
  Outcome run;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(127);
    // The server refuses to start without its password setting; any value will do here.
    setenv("DB_PASSWORD", "unused by this test", 1);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  waitpid(pid, &run.status, 0);
  return run;
}

// "YYYY/MM/DD HH:MM:SS " in front; returns the stamp as a local time, or -1.
std::time_t ParseStamp(const std::string& line) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() <= shape.size()) return -1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                    : line[i] == shape[i];
    if (!ok) return -1;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(line.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(line.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(line.substr(8, 2));
  tm.tm_hour = std::stoi(line.substr(11, 2));
  tm.tm_min = std::stoi(line.substr(14, 2));
  tm.tm_sec = std::stoi(line.substr(17, 2));
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(WebBinary, PortTakenIsFatal) {
  const char* build = std::getenv("WEB_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "WEB_BUILD_DIR not set";
  const std::string binary = std::string(build) + "/web";
  ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary;

  // Hold the port. If something else holds it already, it is just as taken.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // Connections of earlier tests may linger in TIME_WAIT on 8080: they must not keep this
  // test from holding the port (only a real listener makes bind fail then).
  const int on = 1;
  ASSERT_EQ(setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ASSERT_EQ(listen(holder, 1), 0);
  } else {
    ASSERT_EQ(errno, EADDRINUSE);
  }

  char scratch[] = "/tmp/web-port-taken-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::time_t before = std::time(nullptr);
  const Outcome run = RunIn(binary, scratch, std::chrono::seconds(20));
  const std::time_t after = std::time(nullptr);
  close(holder);
  std::filesystem::remove_all(scratch);

  ASSERT_FALSE(run.timed_out) << "web kept running with the port taken";
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 1);

  // Standard output carries start-up template lines and nothing else.
  std::size_t pos = 0;
  while (pos < run.out.size()) {
    const std::size_t end = run.out.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "unterminated stdout line";
    EXPECT_EQ(run.out.compare(pos, 16, "Template found: "), 0) << run.out.substr(pos, end - pos);
    pos = end + 1;
  }

  // Exactly one line on standard error, stamped with the local time, naming the port.
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  const std::time_t stamp = ParseStamp(run.err);
  ASSERT_NE(stamp, -1) << run.err;
  EXPECT_GE(stamp, before - 1) << run.err;
  EXPECT_LE(stamp, after + 1) << run.err;
  EXPECT_NE(run.err.find("8080"), std::string::npos) << run.err;
}

// A DB_REQUIRE_AUTH the client cannot read stops the start with one line naming it, before
// any listener: every page would otherwise fail with the same error.
TEST(WebBinary, InvalidRequireAuthIsFatal) {
  const char* build = std::getenv("WEB_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "WEB_BUILD_DIR not set";
  char scratch[] = "/tmp/web-require-auth-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  setenv("DB_REQUIRE_AUTH", "scram-sha-256,!md5", 1);  // inherited by the child
  const Outcome run = RunIn(std::string(build) + "/web", scratch, std::chrono::seconds(20));
  unsetenv("DB_REQUIRE_AUTH");
  std::filesystem::remove_all(scratch);
  ASSERT_FALSE(run.timed_out) << "web started with an invalid DB_REQUIRE_AUTH";
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_NE(run.err.find("sql: invalid DB_REQUIRE_AUTH=\"scram-sha-256,!md5\": negated and plain "
                         "methods cannot be mixed"),
            std::string::npos)
      << run.err;
}

}  // namespace
