#include "tests/e2e/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace e2e {
namespace fs = std::filesystem;
namespace {

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::string SourceDir() { return Env("WEB_SOURCE_DIR", "."); }
std::string BuildDir() { return Env("WEB_BUILD_DIR", "build"); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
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
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == ":1F90") inodes.insert(inode);
  }
  return inodes;
}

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

std::string DecodeChunked(std::string_view in, bool& ok) {
  std::string out;
  ok = false;
  while (true) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return out;
    size_t size = std::strtoul(std::string(in.substr(0, eol)).c_str(), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (size == 0) {
      ok = true;
      return out;
    }
    if (in.size() < size + 2) return out;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace

SqlResult Psql(std::string_view sql, std::string_view search_path) {
  char path[] = "/tmp/site-e2e-sql-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  std::string text;
  if (!search_path.empty()) text = "set search_path to \"" + std::string(search_path) + "\";\n";
  text.append(sql);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  // The file is the shell's standard input, opened by us (root), so the postgres account
  // needs no right to read it.
  std::string cmd = "runuser -u postgres -- psql -X -q -At -v ON_ERROR_STOP=1 -d trelovanikweb <" +
                    std::string(path) + " 2>&1";
  SqlResult r;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.ok = ::pclose(p) == 0;
  }
  ::unlink(path);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

std::string MissingPrerequisite() {
  if (::geteuid() != 0) return "needs root (psql as the postgres superuser via runuser)";
  if (::access((BuildDir() + "/web").c_str(), X_OK) != 0) return "no web binary in " + BuildDir();
  if (::access((SourceDir() + "/.run/db-password").c_str(), R_OK) != 0)
    return "no .run/db-password (scripts/postgres-setup)";
  SqlResult r = Psql("select 1");
  if (!r.ok || r.out != "1") return "PostgreSQL not reachable as superuser: " + r.out;
  return "";
}

ScratchSchema::ScratchSchema(std::string name) : name_(std::move(name)) {
  SqlResult r = Psql("drop schema if exists \"" + name_ + "\" cascade;\n"
                     "create schema \"" + name_ + "\" authorization trelovanik;\n"
                     "set role trelovanik;\n"
                     "create table \"" + name_ + "\".articles (id bigserial primary key, title text,"
                     " content text, slug text, original_url text, source_id bigint,"
                     " created_at timestamptz default now());\n");
  ok_ = r.ok;
}

ScratchSchema::~ScratchSchema() { (void)Psql("drop schema if exists \"" + name_ + "\" cascade;"); }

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
  const std::string web = fs::absolute(BuildDir() + "/web").string();
  const std::string password_file = fs::absolute(SourceDir() + "/.run/db-password").string();
  const std::string pgoptions = "-c search_path=" + schema + " -c application_name=" + app;

  pid_ = ::fork();
  if (pid_ == 0) {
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
      pid_ = -1;
      error_ = "web exited (status " + std::to_string(WEXITSTATUS(status)) + "): " + Stderr();
      return;
    }
    if (OwnsListener(pid_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "web did not listen on 127.0.0.1:8080 within 10 s";
}

WebProcess::~WebProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool WebProcess::Alive() const {
  int status = 0;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::string WebProcess::Stdout() const { return ReadFile(fs::path(dir_) / "stdout.txt"); }
std::string WebProcess::Stderr() const { return ReadFile(fs::path(dir_) / "stderr.txt"); }

Reply Fetch(std::string_view method, std::string_view target, std::string_view body,
            int timeout_seconds, std::string_view extra_headers) {
  Reply r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    r.error = "socket failed";
    return r;
  }
  timeval tv{timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    r.error = "connect failed";
    return r;
  }
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n";
  req.append(extra_headers);
  if (!body.empty() || method == "POST") {
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req.append(body);
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      r.error = "send failed";
      return r;
    }
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      r.error = "receive failed or timed out";
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (r.error.empty()) r.error = "no complete reply head";
    return r;
  }
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  int status = 0;
  if (std::sscanf(line.c_str(), "HTTP/%*d.%*d %d", &status) != 1) {
    r.error = "bad status line: " + line;
    return r;
  }
  while (std::getline(head, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string value = Trim(std::string_view(line).substr(colon + 1));
    auto [it, fresh] = r.headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  std::string rest = raw.substr(head_end + 4);
  if (method == "HEAD") {
    r.body = rest;  // must be empty; the tests look
  } else if (Lower(r.Header("transfer-encoding")).find("chunked") != std::string::npos) {
    bool complete = false;
    r.body = DecodeChunked(rest, complete);
    if (!complete) {
      r.error = "chunked body cut off";
      return r;
    }
  } else if (r.HasHeader("content-length")) {
    size_t len = std::strtoul(r.Header("content-length").c_str(), nullptr, 10);
    if (rest.size() < len) {
      r.error = "body shorter than Content-Length";
      return r;
    }
    r.body = rest.substr(0, len);
  } else {
    r.body = rest;
  }
  r.status = status;
  return r;
}

int ConnectionsLeft(const std::string& app) {
  int count = -1;
  for (int i = 0; i < 100; ++i) {
    SqlResult r = Psql("select count(*) from pg_stat_activity where application_name = '" + app + "'");
    if (!r.ok) return -1;
    count = std::atoi(r.out.c_str());
    if (count == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return count;
}

}  // namespace e2e
