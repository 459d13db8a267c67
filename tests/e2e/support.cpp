/*
 * Runs the real web binary against a scratch PostgreSQL schema and talks to it over raw sockets on
 * port 8080. A test first checks the prerequisites, then creates the schema, then starts the
 * server with a set of template files, and only then sends requests. The application name given to
 * the server through its environment is what later finds its sessions in the database, so the test
 * must pass the same one to both. Failures are reported as texts or flags for the test to check.
 */
#include "tests/e2e/support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/psql.h"

namespace e2e {
namespace fs = std::filesystem;
namespace {

// A variable that is set but empty yields the empty string; the fallback serves only an unset one.
std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::string SourceDir() { return Env("WEB_SOURCE_DIR", "."); }
std::string BuildDir() { return Env("WEB_BUILD_DIR", "build"); }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Socket inodes of the listeners on TCP port 8080 (IPv4), from the kernel's table.
std::set<std::string> ListenerInodes() {
  std::set<std::string> inodes;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // The kernel prints state and port in hexadecimal: 0A is LISTEN and 1F90 is 8080. Established
    // connections on the same port have another state and are left out.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == ":1F90")
      inodes.insert(inode);
  }
  return inodes;
}

// Matches the process's open descriptors against the listening sockets by inode. A descriptor link
// reads "socket:[12345]": dropping the 8 characters in front and the bracket at the end leaves
// "12345". A descriptor closed between listing and reading gives an empty target, which matches
// nothing.
bool OwnsListener(pid_t pid) {
  const std::set<std::string> inodes = ListenerInodes();
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) {
      std::string inode = target.substr(8, target.size() - 9);
      if (inodes.count(inode)) return true;
    }
  }
  return false;
}

}  // namespace

// Trailing line feeds are stripped so that a single value can be compared directly, as with "1"
// below. When psql fails, its error text follows whatever output there was, so out alone explains
// the failure.
SqlResult Psql(std::string_view sql, std::string_view search_path) {
  std::string text;
  if (!search_path.empty()) text = "set search_path to \"" + std::string(search_path) + "\";\n";
  text.append(sql);
  testsupport::PsqlResult p = testsupport::Psql(text);
  SqlResult r{p.ok, std::move(p.out)};
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  if (!r.ok) r.out += (r.out.empty() ? "" : "\n") + p.err;
  return r;
}

// Returns the first thing missing, or an empty string when the tests can run. The database is
// asked last, once the cheaper checks have passed.
std::string MissingPrerequisite() {
  if (::geteuid() != 0) return "needs root (psql as the postgres superuser via runuser)";
  if (::access((BuildDir() + "/web").c_str(), X_OK) != 0) return "no web binary in " + BuildDir();
  if (::access((SourceDir() + "/.run/db-password").c_str(), R_OK) != 0)
    return "no .run/db-password (scripts/postgres-setup)";
  SqlResult r = Psql("select 1");
  if (!r.ok || r.out != "1") return "PostgreSQL not reachable as superuser: " + r.out;
  return "";
}

// Drops a leftover schema of the same name first, so the table starts empty. The role is switched
// before the table is created so that trelovanik owns it, not the superuser. The name goes into
// the SQL unescaped and must hold no double quote.
ScratchSchema::ScratchSchema(std::string name) : name_(std::move(name)) {
  SqlResult r = Psql("drop schema if exists \"" + name_ +
                     "\" cascade;\n"
                     "create schema \"" +
                     name_ +
                     "\" authorization trelovanik;\n"
                     "set role trelovanik;\n"
                     "create table \"" +
                     name_ +
                     "\".articles (id bigserial primary key, title text,"
                     " content text, slug text, original_url text, source_id bigint,"
                     " created_at timestamptz default now());\n");
  ok_ = r.ok;
}

ScratchSchema::~ScratchSchema() { (void)Psql("drop schema if exists \"" + name_ + "\" cascade;"); }

// Keys are paths relative to the source directory, which WebProcess recreates below its own
// directory. A template directory that cannot be opened adds no files.
Files SiteTemplates() {
  Files files;
  for (const char* dir : {"web/tpl", "web/data"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(SourceDir()) / dir, ec)) {
      files[std::string(dir) + "/" + e.path().filename().string()] = ReadFile(e.path());
    }
  }
  return files;
}

WebProcess::WebProcess(const Files& files, const std::string& schema, const std::string& app) {
  char tmpl[] = "/tmp/site-e2e-web-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  for (const auto& [rel, content] : files) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Made absolute before the fork: the child changes into its scratch directory, where a relative
  // path such as the default "build" would no longer lead to the binary.
  const std::string web = fs::absolute(BuildDir() + "/web").string();
  const std::string password_file = fs::absolute(SourceDir() + "/.run/db-password").string();
  const std::string pgoptions = "-c search_path=" + schema + " -c application_name=" + app;

  // Taken before the fork so that the child can tell whether its parent died before the death
  // signal was armed; that signal would then never arrive.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies (an abort, a crash) must not leave its server holding port 8080 for
    // every test after it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    // From here relative paths, those of the templates and the two output files, resolve inside
    // the scratch directory.
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("DB_PASSWORD_FILE", password_file.c_str(), 1);
    ::setenv("PGOPTIONS", pgoptions.c_str(), 1);
    ::execl(web.c_str(), web.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready when this very process holds the listener: a stray server on the port would
  // otherwise answer in its place.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so the destructor must not signal or wait for this pid.
      pid_ = -1;
      error_ = "web exited (status " + std::to_string(WEXITSTATUS(status)) + "): " + Stderr();
      return;
    }
    if (OwnsListener(pid_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // 200 rounds of 50 ms make the 10 s. The pid is kept, so the destructor still kills the process.
  error_ = "web did not listen on 127.0.0.1:8080 within 10 s";
}

// Waiting after the kill ensures the process is gone, and its listener with it, before the
// directory is removed and another server is started.
WebProcess::~WebProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// With WNOHANG, waitpid returns 0 only while the child has not ended, so a crashed but unreaped
// server does not count as alive.
bool WebProcess::Alive() const {
  int status = 0;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::string WebProcess::Stdout() const { return ReadFile(fs::path(dir_) / "stdout.txt"); }
std::string WebProcess::Stderr() const { return ReadFile(fs::path(dir_) / "stderr.txt"); }

// On failure error is set and status and body are left unfilled, so callers check error first. The
// timeout is passed whole to both reads, for the reply and for the close.
Reply Fetch(std::string_view method, std::string_view target, std::string_view body,
            int timeout_seconds, std::string_view extra_headers) {
  Reply r;
  testsupport::RawClient client(8080);
  if (!client.connected()) {
    r.error = "connect failed";
    return r;
  }
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n";
  req.append(extra_headers);
  // A POST without a body still announces a Content-Length of 0.
  if (!body.empty() || method == "POST") {
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req.append(body);
  if (!client.Send(req)) {
    r.error = "send failed";
    return r;
  }
  const std::chrono::seconds timeout(timeout_seconds);
  testsupport::Reply got = client.Read(method == "HEAD", timeout);
  if (!got.ok) {
    r.error = got.status == 0 ? "no complete reply" : "reply body cut off";
    return r;
  }
  // Repeated fields are joined in order of arrival: values "a" and "b" become "a, b".
  for (const auto& [name, value] : got.fields) {
    auto [it, fresh] = r.headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  // The server closes after the reply. Bytes after a reply to HEAD are its forbidden body,
  // which the tests look for; after any other reply they are ignored.
  bool closed = false;
  const std::string rest = client.ReadToClose(timeout, &closed);
  if (!closed) {
    r.error = "no close after the reply";
    return r;
  }
  r.body = method == "HEAD" ? rest : std::move(got.body);
  r.status = got.status;
  return r;
}

// Polls because a database session can outlast its client's close for a moment. A wait of 10 s
// allows 200 tries; one under 50 ms allows none and returns -1, as a failed query does, so neither
// passes for zero connections.
int ConnectionsLeft(const std::string& app, std::chrono::milliseconds wait) {
  int count = -1;
  for (auto i = wait / std::chrono::milliseconds(50); i > 0; --i) {
    SqlResult r =
        Psql("select count(*) from pg_stat_activity where application_name = '" + app + "'");
    if (!r.ok) return -1;
    count = std::atoi(r.out.c_str());
    if (count == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return count;
}

}  // namespace e2e
