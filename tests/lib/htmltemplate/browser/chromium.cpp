/*
 * Runs a headless chromium in a child process and hands back the DOM it prints. The child's stdout
 * and stderr go to two files rather than pipes, so the parent can simply wait for it to end and
 * then read them. A missing binary, a failed fork or a non-zero exit comes back as an error in the
 * result.
 */
#include "tests/lib/htmltemplate/browser/chromium.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace browsertest {

std::string ChromiumPath() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

base::Result<std::string> DumpDOM(const std::string& html_path, const std::string& profile_dir,
                                  int virtual_millis) {
  std::string chromium = ChromiumPath();
  if (chromium.empty()) return {"", base::Error("chromium is not installed")};
  // Both files sit beside the profile directory, not in it: "/t/p" gives "/t/p.dom" and
  // "/t/p.log".
  std::string out_path = profile_dir + ".dom", err_path = profile_dir + ".log";
  std::vector<std::string> args = {"timeout",
                                   "90",
                                   chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_dir,
                                   "--virtual-time-budget=" + std::to_string(virtual_millis),
                                   "--dump-dom",
                                   "file://" + html_path};
  // The sandbox cannot start as root; elsewhere it stays on.
  if (::geteuid() == 0) args.insert(args.begin() + 3, "--no-sandbox");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until execvp.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return {"", base::Error("fork failed")};
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stdio buffers inherited from the parent; 126 and 127 reach
    // it as a failed status.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream f(out_path, std::ios::binary);
  std::ostringstream dom;
  dom << f.rdbuf();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream l(err_path);
    std::ostringstream log;
    log << l.rdbuf();
    std::string tail = log.str();
    if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
    // Whatever DOM was written goes back along with the error. The number is the raw wait status:
    // on Linux an exit code of 124 shows as 31744.
    return {dom.str(),
            base::Error("chromium exited with status " + std::to_string(status) + ":\n" + tail)};
  }
  return {dom.str(), {}};
}

}  // namespace browsertest
