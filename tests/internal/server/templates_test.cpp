// Building the template set: which files are taken, in which order, the lines printed, and
// when the set is absent. Each case runs in a fresh working directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "internal/server/templates.h"
#include "tests/internal/server/templates_scratch.h"

namespace {

// Runs getTemplates() with standard output sent to a file; returns what was printed.
std::string Build(server::TemplateSet& out) {
  // Text already buffered would otherwise be flushed into the capture file later and be taken for
  // output of the build.
  std::fflush(stdout);
  char name[] = "/tmp/tplset-out-XXXXXX";
  int fd = mkstemp(name);
  // Keeps the real standard output open under another descriptor so that it can be put back after
  // the build.
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  out = server::getTemplates();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  char buf[4096];
  // Writes through the duplicated descriptor moved the shared offset to the end, so reading has to
  // start again from zero.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  unlink(name);
  return text;
}

// Renders one template with an empty map as its data and returns whatever reached the writer. The
// failure text goes to err when the caller passes one, and is empty on success.
std::string Render(const server::TemplateSet& set, const std::string& name,
                   std::string* err = nullptr) {
  base::StringWriter w;
  base::Error e =
      server::RenderTemplate(set, w, name, htmltemplate::Value(htmltemplate::Value::Map{}));
  if (err) *err = e.Text();
  return w.out;
}

// One directory layout and its expected outcome. The printed lines must match exactly, while the
// failure is searched for as a fragment and only when the set is absent.
struct SetCase {
  const char* what;
  std::function<void(const ScratchDir&)> files;
  const char* lines;
  bool present;
  const char* failure;  // part of the failure text when absent
};

TEST(TemplateSet, BuildingRules) {
  const SetCase cases[] = {
      {"only .html names, byte order, both directories",
       [](const ScratchDir& d) {
         d.File("web/tpl/b.html", "b");
         d.File("web/tpl/a.html", "a");
         d.File("web/tpl/notes.txt", "n");
         // The suffix match is case-sensitive, so this file is neither listed nor parsed.
         d.File("web/tpl/x.HTML", "x");
         d.File("web/data/c.html", "c");
       },
       "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/b.html\nTemplate found:  "
       "web/data/c.html\n",
       true, ""},
      {"capitals first, dot names and a bare .html taken",
       [](const ScratchDir& d) {
         d.File("web/tpl/a.html", "a");
         // Byte order puts Z (0x5A) before a (0x61), and the dot (0x2E) before both.
         d.File("web/tpl/Z.html", "z");
         d.File("web/tpl/.html", "dot");
         // Sorts ahead of .html: both begin with a dot and h, then i (0x69) is below t (0x74).
         d.File("web/tpl/.hidden.html", "h");
         d.File("web/tpl/html", "no");
       },
       "Template found:  web/tpl/.hidden.html\nTemplate found:  web/tpl/.html\n"
       "Template found:  web/tpl/Z.html\nTemplate found:  web/tpl/a.html\n",
       true, ""},
      {"missing data directory", [](const ScratchDir& d) { d.File("web/tpl/a.html", "a"); },
       "Template found:  web/tpl/a.html\n", true, ""},
      {"no template files",
       [](const ScratchDir& d) {
         d.File("web/tpl/a.txt", "a");
         d.Dir("web/data");
       },
       "", false, "no template files"},
      {"a sub-directory named old.html",
       [](const ScratchDir& d) {
         d.File("web/tpl/a.html", "a");
         // Entries are picked by name, so the directory gets its line printed, and then fails the
         // build because it is no readable file.
         d.Dir("web/tpl/old.html");
       },
       "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/old.html\n", false,
       "web/tpl/old.html"},
      {"a dangling link", [](const ScratchDir& d) { d.Link("web/data/gone.html", "nowhere.html"); },
       "Template found:  web/data/gone.html\n", false, "web/data/gone.html"},
      {"a syntax error among valid files",
       [](const ScratchDir& d) {
         d.File("web/tpl/a.html", "ok");
         d.File("web/tpl/b.html", "line one\n{{if .x}}");
         d.File("web/data/c.html", "ok");
       },
       "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/b.html\nTemplate found:  "
       "web/data/c.html\n",
       false, "web/tpl/b.html: template: b.html:2: unexpected EOF"},
  };
  for (const SetCase& c : cases) {
    // A new directory for each case; its destructor restores the old working directory before the
    // next case starts.
    ScratchDir d;
    c.files(d);
    // The build looks up web/tpl and web/data relative to the working directory, so this must come
    // before it.
    d.Enter();
    server::TemplateSet set;
    std::string printed = Build(set);
    EXPECT_EQ(printed, c.lines) << c.what;
    EXPECT_EQ(set.set != nullptr, c.present) << c.what;
    if (!c.present) {
      EXPECT_NE(set.failure.Text().find(c.failure), std::string::npos)
          << c.what << ": " << set.failure.Text();
      std::string err;
      EXPECT_EQ(Render(set, "homeHTML", &err), "") << c.what;
      EXPECT_EQ(err, set.failure.Text()) << c.what;  // an absent set fails every rendering with why
    }
  }
}

TEST(TemplateSet, NamesAndDefinitions) {
  ScratchDir d;
  d.File("web/tpl/page.html", "tpl page");
  // Templates are named by file name without the directory, so both page.html files compete for
  // one name.
  d.File("web/data/page.html", "data page");
  d.File("web/tpl/a.html", "{{define \"homeHTML\"}}<p>home</p>{{end}}");
  // Parsed after a.html, yet its body holds only white space and a comment, so the earlier
  // homeHTML stays.
  d.File("web/tpl/b.html", "{{define \"homeHTML\"}}\n  {{/* placeholder */}}\n{{end}}");
  d.File("web/tpl/c.html", "{{define \"articleHTML\"}}first{{end}}");
  // This body has content, so it replaces the definition parsed earlier from web/tpl.
  d.File("web/data/d.html", "{{define \"articleHTML\"}}second{{end}}");
  d.Enter();
  server::TemplateSet set;
  Build(set);
  ASSERT_TRUE(set.set) << set.failure.Text();
  EXPECT_EQ(Render(set, "page.html"), "data page");   // parsed later, wins
  EXPECT_EQ(Render(set, "homeHTML"), "<p>home</p>");  // a blank body never displaces content
  EXPECT_EQ(Render(set, "articleHTML"), "second");
  std::string err;
  // The set is present here, so the error concerns the one unknown name and not the build.
  EXPECT_EQ(Render(set, "missingHTML", &err), "");
  EXPECT_EQ(err, "htmltemplate: \"missingHTML\" is undefined");
}

}  // namespace

namespace {

// The lines go to the sink the caller gives, and nowhere else.
TEST(TemplateSet, LinesGoToTheGivenSink) {
  ScratchDir d;
  d.File("web/tpl/a.html", "{{define \"homeHTML\"}}a{{end}}");
  d.File("web/data/b.html", "b");
  d.Enter();
  server::TemplateSet set;
  base::StringWriter sink;
  // Builds once in the same directory with the lines going to standard output, giving the text
  // that the sink must match.
  const std::string printed = [&] {
    server::TemplateSet unused;
    std::string out = Build(unused);  // the stdout form, for comparison
    return out;
  }();
  std::fflush(stdout);
  char name[] = "/tmp/tplset-out-XXXXXX";
  int fd = mkstemp(name);
  int saved = dup(STDOUT_FILENO);
  // Standard output is redirected only around the sink form, so a stray line would land in this
  // file.
  dup2(fd, STDOUT_FILENO);
  set = server::getTemplates(sink);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // The end offset is the file's size, so zero means that nothing was written.
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 0) << "nothing on standard output";
  close(fd);
  unlink(name);
  EXPECT_EQ(sink.out, "Template found:  web/tpl/a.html\nTemplate found:  web/data/b.html\n");
  EXPECT_EQ(sink.out, printed);
  EXPECT_TRUE(set.set != nullptr) << set.failure.Text();
}

}  // namespace
