/*
 * Runs SQL by spawning psql under another account and waiting for it to exit. Three in-memory
 * files stand in for its standard streams: the SQL is written to the first before the spawn, and
 * the other two are read back after the wait. As none is a pipe, large output cannot block the
 * child while the parent waits.
 */
#include "tests/support/psql.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

// An anonymous file: psql gets it as an open descriptor and reads no path of ours.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("psql", MFD_CLOEXEC)) {}
  ~MemFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  int fd() const { return fd_; }

  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The child's descriptor 0 shares this file offset, so without the rewind psql would start at
    // the end and read no SQL.
    return ::lseek(fd_, 0, SEEK_SET) == 0;
  }
  // Reads by explicit offset from 0, because the child's writes have moved the shared offset to
  // the end.
  std::string ReadAll() const {
    std::string s;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return s;
      s.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
  }

 private:
  int fd_;
};

// The client variables the code under test honours; psql must not pick them up from a test.
bool Dropped(const char* entry) {
  // The "=" is part of each match, so "PGTZ=UTC" is dropped but a longer name such as "PGTZX=1" is
  // kept.
  for (const char* name : {"PGOPTIONS=", "PGTZ=", "PGAPPNAME=", "PGCONNECT_TIMEOUT="}) {
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  }
  return false;
}

}  // namespace

PsqlResult Psql(std::string_view sql, std::string_view database) {
  PsqlResult r;
  MemFile in, out, err;
  if (in.fd() < 0 || out.fd() < 0 || err.fd() < 0 || !in.Write(sql)) {
    r.err = std::string("psql: cannot set up its input and output: ") + std::strerror(errno);
    return r;
  }

  // A string_view need not end in a null byte, which argv requires; this copy must outlive the
  // spawn.
  const std::string db(database);
  const char* argv[] = {"runuser", "-u",   "postgres", "--",       "psql",
                        "-X",      "-q",   "-At",      "-v",       "ON_ERROR_STOP=1",
                        "-p",      "5432", "-d",       db.c_str(), nullptr};
  std::vector<const char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!Dropped(*e)) envp.push_back(*e);
  }
  // Any inherited PGOPTIONS was dropped above, so this is the sole entry.
  envp.push_back("PGOPTIONS=-c client_min_messages=warning");
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across exec, while the close-on-exec originals do not.
  posix_spawn_file_actions_adddup2(&actions, in.fd(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv),
                     const_cast<char* const*>(envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (spawned != 0) {
    r.err = std::string("psql: cannot start runuser: ") + std::strerror(spawned);
    return r;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.out = out.ReadAll();
  r.err = err.ReadAll();
  // A warning fails the call even when psql exits with 0.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.err.empty();
  if (!r.ok && r.err.empty()) r.err = "psql: exit status " + std::to_string(WEXITSTATUS(status));
  return r;
}

}  // namespace testsupport
