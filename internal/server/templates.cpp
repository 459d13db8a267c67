#include "internal/server/templates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/router/router.h"

namespace server {

// Initialised ahead of every ordinary static object: `templates`, in another translation
// unit, reads it while the process starts.
__attribute__((init_priority(200))) const std::vector<std::string> templateDirs = {"./web/tpl",
                                                                                   "./web/data"};

namespace {

// Every entry but "." and ".." in byte order; empty when the directory cannot be listed or
// an entry cannot be examined (one that vanished meanwhile is skipped).
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        closedir(d);
        return {};
      }
      break;
    }
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  closedir(d);
  std::vector<std::string> kept;
  for (std::string& n : names) {
    struct stat st;
    // lstat looks at the entry itself, not at what a link points to, so a dangling link stays in
    // the list.
    if (lstat((dir + "/" + n).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return {};
    }
    kept.push_back(std::move(n));
  }
  // readdir promises no order; sorting makes the printed lines and the parse order the same on
  // each run.
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Appends to `out`, so the caller passes an empty string; after a failed read it may hold part of
// the file.
bool ReadFile(const std::string& path, std::string& out, base::Error& err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = base::Error("open " + path + ": " + std::strerror(errno));
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::Error("read " + path + ": " + std::strerror(errno));
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

void PrintFound(base::Writer& found, const std::string& path) {
  // A failure to print changes nothing: the set is built all the same.
  (void)found.Write("Template found:  " + path + "\n");
}

}  // namespace

TemplateSet getTemplates() {
  base::StdoutWriter out;
  return getTemplates(out);
}

TemplateSet getTemplates(base::Writer& found) {
  std::vector<std::string> allFiles;
  for (const std::string& dir : templateDirs) {
    for (const std::string& name : ListDir(dir)) {
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".html") != 0) continue;
      // The router's lexical cleaning; a relative directory stays relative (the clean path's
      // leading "/" dropped), so "./web/tpl" gives web/tpl/NAME.
      std::string path = router::CleanPath(dir + "/" + name);
      if (dir.empty() || dir[0] != '/') path.erase(0, 1);
      PrintFound(found, path);
      allFiles.push_back(std::move(path));
    }
  }
  TemplateSet result;
  if (allFiles.empty()) {
    result.failure =
        base::Error("templates: no template files (*.html) in ./web/tpl or ./web/data");
    return result;
  }
  auto set = std::make_unique<htmltemplate::Set>("");
  for (const std::string& path : allFiles) {
    std::string text;
    base::Error err;
    if (!ReadFile(path, text, err)) {
      result.failure = base::Error("templates: " + err.Text());
      return result;
    }
    std::string base = path.substr(path.rfind('/') + 1);
    err = set->Parse(base, text);
    if (err) {
      result.failure = base::Error("templates: " + path + ": " + err.Text());
      return result;
    }
  }
  result.set = std::move(set);
  return result;
}

base::Error RenderTemplate(const TemplateSet& set, base::Writer& out, std::string_view name,
                           const htmltemplate::Value& data) {
  if (!set.set) {
    // A default-made TemplateSet has no failure either, and returning its empty error would look
    // like success.
    if (set.failure) return set.failure;
    return base::Error("templates: the template set was not built");
  }
  return set.set->Execute(out, name, data);
}

}  // namespace server
