// web-template: lets an operator check the template files in ./web/tpl and ./web/data the way
// the server will load them (the server itself is silent about a set that fails to build),
// and render one template with JSON view data to see its output.
//
//   web-template check
//   web-template render NAME [DATA.json]     (view data from stdin without a file)
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "cmd/web-template/jsondata.h"
#include "internal/server/pages.h"
#include "internal/server/templates.h"
#include "lib/base/writer.h"
#include "lib/htmltemplate/template.h"

namespace {

constexpr std::string_view kUsage =
    "usage: web-template check\n"
    "       web-template render NAME [DATA.json]\n"
    "\n"
    "  check    build the template set from ./web/tpl and ./web/data as the server does and\n"
    "           confirm that homeHTML and articleHTML are defined, escape cleanly and nest\n"
    "           within the stack budget the server's handlers give them\n"
    "  render   render template NAME with JSON view data read from DATA.json, or from\n"
    "           standard input when no file is given, to standard output\n";

// The flush pushes each text out before the next one, so messages on the two streams keep their
// order when both go to the same terminal. The result of the write is not reported.
void Print(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Returns 2 so that scripts can tell a wrong command line from a check or rendering that failed,
// which gives 1. Callers return this value straight from main.
int Usage(std::string_view problem) {
  std::string text = "web-template: " + std::string(problem) + "\n" + std::string(kUsage);
  Print(stderr, text);
  return 2;
}

// Page output straight to standard output while the template executes.
class PageWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    if (bytes.empty()) return {};
    // A short count means that the stream refused some bytes; errno is read at once, before
    // another library call can change it.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      return base::Error(std::string("writing standard output: ") + std::strerror(errno));
    }
    return {};
  }
};

// "homeHTML and articleHTML": the server's page templates, as the server lists them.
std::string PageNames() {
  std::string names;
  for (std::size_t i = 0; i < server::kPageTemplates.size(); ++i) {
    // The separator goes before each name but the first, and the last one gets " and ": two names
    // give "a and b", three give "a, b and c".
    if (i > 0) names += i + 1 == server::kPageTemplates.size() ? " and " : ", ";
    names += server::kPageTemplates[i];
  }
  return names;
}

int Check() {
  base::StdoutWriter found;
  server::TemplateSet ts = server::getTemplates(found);
  // Both conditions matter: the loop below dereferences ts.set, so a null set without a failure
  // text has to end here too.
  if (ts.failure || !ts.set) {
    std::string why = ts.failure ? ts.failure.Text() : "no template set was built";
    Print(stderr,
          "web-template: FAILED: the template set does not build, the server would "
          "answer every page with an error:\n  " +
              why + "\n");
    return 1;
  }
  bool ok = true;
  for (std::string_view page : server::kPageTemplates) {
    if (!ts.set->Defined(page)) {
      Print(stderr,
            "web-template: FAILED: no template file defines \"" + std::string(page) + "\"\n");
      ok = false;
      // An undefined page skips the escaping check, so it is reported once, while the loop goes on
      // and one run shows the problems of all pages.
      continue;
    }
    if (base::Error err = ts.set->Check(page)) {
      Print(stderr, "web-template: FAILED: \"" + std::string(page) +
                        "\" cannot be escaped safely within the stack budget:\n  " + err.Text() +
                        "\n");
      ok = false;
    }
  }
  if (!ok) return 1;
  Print(stdout, "web-template: OK: " + PageNames() +
                    " are defined, escape cleanly and nest within the stack budget\n");
  return 0;
}

// A null path selects standard input. Empty input is no error here: it comes back as an empty
// string, which ValueFromJSON then rejects because it holds no JSON document.
base::Result<std::string> ReadData(const char* path) {
  std::ostringstream buf;
  if (path == nullptr) {
    buf << std::cin.rdbuf();
    if (std::cin.bad()) return {"", base::Error("reading view data from standard input failed")};
    return {buf.str(), {}};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {"", base::Error(std::string("cannot open view data ") + path + ": " +
                            std::strerror(errno))};
  }
  buf << in.rdbuf();
  if (in.bad()) return {"", base::Error(std::string("reading view data ") + path + " failed")};
  return {buf.str(), {}};
}

// Standard error, for the "Template found:" lines of `render`: standard output carries the
// rendered page alone and can be piped or compared.
class StderrWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stderr) != bytes.size()) {
      return base::Error(std::string("writing standard error: ") + std::strerror(errno));
    }
    return {};
  }
};

// The data is read and parsed before the templates are loaded, so bad input ends the command with
// nothing on standard output. Unlike Check, this does not look at ts.failure itself: the whole set
// goes to RenderTemplate, and its error decides the exit status.
int Render(std::string_view name, const char* data_path) {
  auto [text, readErr] = ReadData(data_path);
  if (readErr) {
    Print(stderr, "web-template: " + readErr.Text() + "\n");
    return 1;
  }
  auto [data, jsonErr] = webtemplate::ValueFromJSON(text);
  if (jsonErr) {
    Print(stderr, "web-template: " + jsonErr.Text() + "\n");
    return 1;
  }
  StderrWriter found;
  server::TemplateSet ts = server::getTemplates(found);
  PageWriter out;
  base::Error err = server::RenderTemplate(ts, out, name, data);
  // Page bytes still buffered go out before the error message below. A rendering that fails midway
  // can therefore leave part of a page on standard output, and only status 1 marks it as
  // incomplete.
  std::fflush(stdout);
  if (err) {
    Print(stderr,
          "web-template: rendering \"" + std::string(name) + "\" failed: " + err.Text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command given");
  std::string_view cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    Print(stdout, kUsage);
    return 0;
  }
  if (cmd == "check") {
    // argc counts the program name and the command, so 2 means that nothing follows "check".
    if (argc != 2) return Usage("check takes no arguments");
    return Check();
  }
  if (cmd == "render") {
    // With NAME alone argc is 3, with a data file 4. The lower bound also makes the read of
    // argv[2] below valid.
    if (argc < 3 || argc > 4)
      return Usage("render takes a template name and at most one data file");
    if (argv[2][0] == '\0') return Usage("the template name is empty");
    return Render(argv[2], argc == 4 ? argv[3] : nullptr);
  }
  return Usage("unknown command \"" + std::string(cmd) + "\"");
}
