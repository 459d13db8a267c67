// The process-wide set is built during static initialisation, before main: this binary
// refers to `server::templates`, and re-runs itself in a fresh working directory to see the
// "Template found:" lines come out before main starts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "internal/server/templates.h"
#include "tests/internal/server/templates_scratch.h"

namespace {

// Prints, as the child process, whether the set exists and what rendering homeHTML gives. RunChild
// forks, enters the scratch directory and executes this same binary again, so static
// initialisation runs anew against the files laid out there. The parent tests then compare the
// text that came through the pipe. In an ordinary run the environment variable is unset and this
// test skips.
TEST(Startup, ChildReportsTheSet) {
  if (std::getenv("TEMPLATES_CHILD") == nullptr) GTEST_SKIP() << "runs only as the child";
  std::string line = std::string("main: ") + (server::templates.set ? "present" : "absent") + "\n";
  base::StringWriter w;
  base::Error err = server::RenderTemplate(
      server::templates, w, "homeHTML",
      htmltemplate::Value(htmltemplate::Value::Map{{"title", htmltemplate::Value("Pocetna")}}));
  line += w.out + "|" + err.Text() + "\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
  // Leaves at once, so no closing test report follows the line.
  _exit(0);
}

std::string RunChild(const ScratchDir& d) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    // Exit codes 3 and 4 mark a failed chdir or exec; both fail the parent's check for status 0.
    if (chdir(d.path().c_str()) != 0) _exit(3);
    setenv("TEMPLATES_CHILD", "1", 1);
    execl("/proc/self/exe", "child", "--gtest_filter=Startup.ChildReportsTheSet",
          static_cast<char*>(nullptr));
    _exit(4);
  }
  // The parent must drop its own write end, or read would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(Startup, SetIsBuiltBeforeMain) {
  ScratchDir d;
  d.File("web/tpl/layout.html", "{{define \"homeHTML\"}}<title>{{.title}}</title>{{end}}");
  d.File("web/data/extra.html", "x");
  std::string out = RunChild(d);
  const std::string lines =
      "Template found:  web/tpl/layout.html\nTemplate found:  web/data/extra.html\n";
  EXPECT_EQ(out.substr(0, lines.size()), lines);  // before anything main prints
  EXPECT_NE(out.find("main: present\n<title>Pocetna</title>|\n"), std::string::npos) << out;
}

TEST(Startup, FailedSetStillStartsAndSaysWhy) {
  ScratchDir d;
  d.File("web/tpl/bad.html", "{{define \"homeHTML\"}}{{end");
  std::string out = RunChild(d);
  EXPECT_EQ(out.rfind("Template found:  web/tpl/bad.html\n", 0), 0u) << out;
  // Nothing is rendered from an absent set, so the bar directly follows the newline and the
  // failure text comes next.
  EXPECT_NE(out.find("main: absent\n|templates: web/tpl/bad.html: template: bad.html:1:"),
            std::string::npos)
      << out;
}

}  // namespace
