// The operators' tool, run as a process: `check` must agree with how the server builds the set
// and refuse every set the server could not serve from; `render` must map JSON onto template
// values faithfully and keep stdout to the page alone.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// What one run of the tool left behind. The status is the exit code, or 128 plus the signal number
// if a signal ended the process; -1 means it was never filled in.
struct Result {
  int status = -1;
  std::string out, err;
};

// Reads in binary so that the page is compared byte for byte. A file that cannot be opened yields
// an empty string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path Tool() {
  const char* dir = std::getenv("WEB_BUILD_DIR");
  return fs::path(dir ? dir : ".") / "web-template";
}

// A scratch working directory; `files` maps paths below it (e.g. "web/tpl/a.html") to contents,
// and a path ending in "/" makes a directory.
class Scratch {
 public:
  explicit Scratch(const std::map<std::string, std::string>& files) {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "web-template-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (const auto& [path, body] : files) {
      fs::path p = root_ / path;
      // The slash decides, not the extension: "web/tpl/old.html/" becomes a directory that carries
      // a template's name.
      if (path.ends_with("/")) {
        fs::create_directories(p);
        continue;
      }
      fs::create_directories(p.parent_path());
      // The temporary stream is closed at the end of this statement, so the contents are on disk
      // before the tool starts.
      std::ofstream(p, std::ios::binary) << body;
    }
  }
  ~Scratch() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

  // Runs the tool with `args` in this directory, `input` on its standard input.
  Result Run(const std::vector<std::string>& args, const std::string& input = "") const {
    // Files rather than pipes carry the three streams: the child can write any amount without
    // blocking on a parent that is only waiting for it. They sit in the root, outside the web/
    // directories that hold the templates.
    fs::path in = root_ / ".stdin", out = root_ / ".stdout", err = root_ / ".stderr";
    std::ofstream(in, std::ios::binary) << input;
    std::string exe = Tool().string();
    std::vector<char*> argv{exe.data()};
    // execv wants mutable char pointers, hence a copy of the arguments. The pointers in argv lead
    // into these strings, so the vector must not change or go away before the fork.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      // _exit leaves without running the test program's exit handlers or flushing its inherited
      // buffers a second time. 126 marks a failed set-up and 127 a failed exec, both apart from
      // the 0, 1 and 2 that the tests expect.
      if (::chdir(root_.c_str()) != 0) ::_exit(126);
      int fi = ::open(in.c_str(), O_RDONLY);
      int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fi < 0 || fo < 0 || fe < 0) ::_exit(126);
      ::dup2(fi, 0);
      ::dup2(fo, 1);
      ::dup2(fe, 2);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    Result r;
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    // A crash thus never passes for an expected failure: death by signal 11 gives 139, while the
    // cases ask for 0, 1 or 2.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = Slurp(out);
    r.err = Slurp(err);
    // Removed only after both outputs have been read; the same directory often serves several
    // runs, and each starts without the last one's streams.
    fs::remove(in);
    fs::remove(out);
    fs::remove(err);
    return r;
  }

 private:
  fs::path root_;
};

// Needs the keys title and articles, the latter a list whose items have ID, Slug and Title; the
// render case for homeHTML supplies just these.
const std::string kHome =
    R"({{define "homeHTML"}}<!DOCTYPE html><title>{{.title}}</title>)"
    R"({{range .articles}}<a href="/{{.ID}}/{{.Slug}}">{{.Title}}</a>{{end}}{{end}})";
const std::string kArticle =
    R"({{define "articleHTML"}}<!DOCTYPE html><h1>{{.article.Title}}</h1>{{end}})";

// t0 ... t(n-1), each nesting `blocks` {{if}} around the call of the next.
std::string Chain(int n, int blocks) {
  // Chain(2, 1) gives t0 as <b>{{if 1}}{{template "t1" .}}{{end}}</b> and t1 as <b>{{if
  // 1}}{{end}}</b>, each in its own define.
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "{{define \"t" + std::to_string(i) + "\"}}<b>";
    for (int j = 0; j < blocks; ++j) text += "{{if 1}}";
    // The last template calls nothing, which ends the chain instead of naming an undefined
    // template.
    if (i + 1 < n) text += "{{template \"t" + std::to_string(i + 1) + "\" .}}";
    for (int j = 0; j < blocks; ++j) text += "{{end}}";
    text += "</b>{{end}}";
  }
  return text;
}
// 199 templates with 20 blocks each: one call level per template and far fewer than 200 blocks in
// any of them, yet 199 * 20 = 3980 blocks are open at the innermost point.
std::string DeepChain() { return Chain(199, 20); }
// Calls t0 without defining it, so it has to be joined with the text of a Chain in the same set.
const std::string kHomeOverChain =
    R"({{define "homeHTML"}}<!DOCTYPE html><title>{{.title}}</title>{{template "t0" .}}{{end}})";

// One file set and the verdict that `check` must give on it.
struct CheckCase {
  std::string label;
  std::map<std::string, std::string> files;
  // Besides the exit status, a nonzero value here demands some text on stderr and no "OK" anywhere
  // on stdout.
  int status;
  std::string out_prefix;            // stdout begins with exactly this
  std::vector<std::string> err_has;  // each occurs in stderr
};

TEST(WebTemplateCheck, Cases) {
  const std::vector<CheckCase> cases = {
      {"valid set: listing order, other names ignored, two blanks before each path",
       {{"web/tpl/b.html", kArticle},
        {"web/tpl/a.html", kHome},
        {"web/tpl/notes.txt", "{{"},
        {"web/tpl/x.HTML", "{{"},
        {"web/data/c.html", "plain <b>text</b>"}},
       0,
       "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/b.html\n"
       "Template found:  web/data/c.html\nweb-template: OK",
       {}},
      {"syntax error names the file and line",
       {{"web/tpl/a.html", kHome}, {"web/tpl/b.html", kArticle + "\nline two\n{{if}}\n"}},
       1,
       "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/b.html\n",
       {"FAILED", "b.html:3"}},
      {"no template file at all",
       {{"web/tpl/readme.txt", "x"}, {"web/data/", ""}},
       1,
       "",
       {"FAILED"}},
      {"a directory named like a template cannot be read",
       {{"web/tpl/a.html", kHome + kArticle}, {"web/tpl/old.html/", ""}},
       1,
       "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/old.html\n",
       {"FAILED", "old.html"}},
      {"homeHTML not defined",
       {{"web/tpl/b.html", kArticle}},
       1,
       "Template found:  web/tpl/b.html\n",
       {"\"homeHTML\""}},
      {"articleHTML whose branches end in different contexts",
       {{"web/tpl/a.html", kHome},
        {"web/data/b.html",
         R"({{define "articleHTML"}}<a {{if .x}}href="{{.y}}"{{else}}title='{{end}}>x</a>{{end}})"}},
       1,
       "Template found:  web/tpl/a.html\nTemplate found:  web/data/b.html\n",
       {"\"articleHTML\"", "escaped safely"}},
      // Every limit of the language holds (calls <= 200, blocks <= 200 per template), but
      // the server's handler would run out of stack: the check says so, as the server would.
      {"homeHTML nesting calls inside blocks past the stack budget",
       {{"web/tpl/a.html", DeepChain() + kHomeOverChain}, {"web/tpl/b.html", kArticle}},
       1,
       "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/b.html\n",
       {"\"homeHTML\"", "nest too deep", "stack budget of 768 KiB"}},
      {"a chain that nests within the stack budget",
       {{"web/tpl/a.html", Chain(60, 2) + kHomeOverChain}, {"web/tpl/b.html", kArticle}},
       0,
       "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/b.html\nweb-template: OK",
       {}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory per case, so no template of one set can leak into the next.
    Scratch dir(c.files);
    Result r = dir.Run({"check"});
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only the beginning is fixed, which leaves room for text after "OK". The whole output goes
    // into the message, as the listing shows how far the tool got.
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << "stdout:\n" << r.out;
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("OK"), std::string::npos) << r.out;
      EXPECT_FALSE(r.err.empty());
    }
    for (const std::string& want : c.err_has) {
      EXPECT_NE(r.err.find(want), std::string::npos) << "stderr lacks " << want << ":\n" << r.err;
    }
  }
}

// The site's own template files, as deployed from this repository, must pass the check.
TEST(WebTemplateCheck, SiteTemplatesPass) {
  const char* src = std::getenv("WEB_SOURCE_DIR");
  // Fatal, because a path cannot be built from a null pointer in the copy below.
  ASSERT_NE(src, nullptr);
  Scratch dir({});
  // The tool runs on a copy, so the stream files that Run creates stay out of the source tree.
  fs::copy(fs::path(src) / "web", dir.root() / "web", fs::copy_options::recursive);
  Result r = dir.Run({"check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Asks for at least one listed file from web/tpl.
  EXPECT_NE(r.out.find("Template found:  web/tpl/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("web-template: OK"), std::string::npos) << r.out;
}

// Every render case loads this whole set, so fails.html and deep.html must parse and may fail only
// when their own template is rendered. The map must stay below kHome, kArticle and DeepChain's
// definitions, since namespace-scope objects of one file are initialized in order of definition.
const std::map<std::string, std::string> kRenderFiles = {
    {"web/tpl/pages.html", kHome + kArticle},
    {"web/tpl/kinds.html",
     R"({{define "kinds"}}{{.s}}|{{.i}}|{{.big}}|{{.d}}|{{if .t}}T{{end}}{{if not .f}}F{{end}})"
     R"(|{{.n}}|{{if .n}}N{{else}}null is false{{end}}|{{len .l}}:{{range .l}}[{{.}}]{{end}})"
     R"(|{{range $k, $v := .m}}{{$k}}={{$v}};{{end}}|{{.o.deep.er}}|{{.absent}}{{end}})"},
    {"web/tpl/top.html", R"({{define "top"}}{{len .}}{{range .}}({{.}}){{end}}{{end}})"},
    {"web/tpl/fails.html", R"({{define "fails"}}A{{index .l 5}}B{{end}})"},
    {"web/tpl/deep.html", DeepChain()},
};

TEST(WebTemplateRender, JSONBecomesTemplateValues) {
  struct Case {
    std::string label, name, json, out;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so its exact digits prove that
  // integers do not pass through floating point. The keys of "m" arrive as b, a and come out as a,
  // b. Null and a missing key both print nothing, and null counts as false. The slug "a b" becomes
  // a%20b because it stands in a URL, while the title beside it gets HTML escapes.
  const std::vector<Case> cases = {
      {"every JSON kind", "kinds",
       R"({"s":"<b>&","i":42,"big":9007199254740993,"d":0.25,"t":true,"f":false,"n":null,)"
       R"("l":[1,"x",2.5],"m":{"b":2,"a":1},"o":{"deep":{"er":"y"}}})",
       "&lt;b&gt;&amp;|42|9007199254740993|0.25|TF||null is false|3:[1][x][2.5]|a=1;b=2;|y|"},
      {"a top-level array", "top", R"(["a<", "b"])", "2(a&lt;)(b)"},
      {"the server's page with the server's keys", "homeHTML",
       R"({"title":"Pocetna","articles":[{"ID":7,"Slug":"a b","Title":"T<1>"}]})",
       R"(<!DOCTYPE html><title>Pocetna</title><a href="/7/a%20b">T&lt;1&gt;</a>)"},
  };
  Scratch dir(kRenderFiles);
  // Holds the first case's JSON for the run after the loop, which names the file as an argument.
  // It lies outside web/, so it is no part of the template set.
  std::ofstream(dir.root() / "data.json") << cases[0].json;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result r = dir.Run({"render", c.name}, c.json);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The set's start-up lines go to stderr so that stdout is the page alone.
    EXPECT_NE(r.err.find("Template found:  web/tpl/kinds.html"), std::string::npos) << r.err;
  }
  // The text on stdin is not JSON, so a tool that read it despite the file argument could not
  // produce the expected page.
  Result from_file = dir.Run({"render", "kinds", "data.json"}, "this stdin is not read");
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, cases[0].out);
}

TEST(WebTemplateRender, Failures) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string json;
    std::string out;                   // exact stdout
    std::vector<std::string> err_has;  // each in stderr
  };
  // In the "fails" case the list has one item, so index 5 fails after the leading "A" has been
  // written and before "B": stdout is exactly "A". The other cases fail before any output, and
  // their stdout must be empty. The template t0 is the head of the chain in deep.html.
  const std::vector<Case> cases = {
      {"undefined template: nothing written",
       {"render", "nope"},
       "{}",
       "",
       {"\"nope\" is undefined"}},
      {"execution error keeps what was written",
       {"render", "fails"},
       R"({"l":[1]})",
       "A",
       {"fails"}},
      {"invalid JSON", {"render", "top"}, "[1,", "", {"invalid JSON"}},
      {"empty input is no JSON document", {"render", "top"}, "", "", {"invalid JSON"}},
      {"missing data file", {"render", "top", "missing.json"}, "[]", "", {"missing.json"}},
      {"nesting past the stack budget: refused before output on the main thread too",
       {"render", "t0"},
       "{}",
       "",
       {"nest too deep"}},
  };
  Scratch dir(kRenderFiles);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result r = dir.Run(c.args, c.json);
    // All of these are failures of a well-formed command, so the status is 1; 2 is kept for wrong
    // arguments.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.out);
    for (const std::string& want : c.err_has) {
      EXPECT_NE(r.err.find(want), std::string::npos) << "stderr lacks " << want << ":\n" << r.err;
    }
  }
}

TEST(WebTemplateRender, BrokenSetSaysWhy) {
  // homeHTML itself is fine and sits in another file; the stray {{end}} on the second line of
  // z.html is enough to stop the rendering, and the error must point there.
  Scratch dir({{"web/tpl/a.html", kHome}, {"web/data/z.html", "ok\n{{end}}"}});
  Result r = dir.Run({"render", "homeHTML"}, "{}");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("z.html:2"), std::string::npos) << r.err;
}

TEST(WebTemplateUsage, BadArgumentsExit2) {
  // In order: no command, an unknown one, a surplus argument to check, render without a name,
  // render with an empty name, and render with one argument too many.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"frob"}, {"check", "extra"}, {"render"}, {"render", ""}, {"render", "a", "b.json", "c"}};
  // The set is valid, so a failure can only come from the arguments.
  Scratch dir({{"web/tpl/a.html", kHome + kArticle}});
  for (const auto& args : cases) {
    Result r = dir.Run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage: web-template"), std::string::npos) << r.err;
    // Usage text belongs on stderr; an empty stdout also shows that no template listing was
    // printed before the arguments were refused.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
