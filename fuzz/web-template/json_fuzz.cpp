// libFuzzer target over web-template's JSON view data reader: any text gives a value or an
// error, never a crash or a stack overflow; a value renders through a template that walks it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/web-template/jsondata.h"
#include "lib/base/writer.h"
#include "lib/htmltemplate/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [value, err] = webtemplate::ValueFromJSON(text);
  if (err) {
    if (err.Text().empty()) std::abort();
    return 0;
  }
  static htmltemplate::Set* set = [] {
    auto* s = new htmltemplate::Set;
    // Walks lists and maps only: a range over a number would count up to it.
    if (s->Parse("t",
                 "{{define \"walk\"}}{{$t := printf \"%T\" .}}"
                 "{{if or (eq $t \"[]interface {}\") (eq $t \"map[string]interface {}\")}}"
                 "{{range $k, $v := .}}{{$k}}={{template \"walk\" $v}};{{end}}"
                 "{{else}}{{.}}{{end}}{{end}}<p title=\"{{.}}\">{{template \"walk\" .}}</p>"
                 "<script>var v = {{.}};</script>")) {
      std::abort();
    }
    return s;
  }();
  base::StringWriter w;
  // Deep values may fail on the depth limits: an error is fine, but it says what failed.
  if (base::Error e = set->Execute(w, "t", value); e && e.Text().empty()) std::abort();
  return 0;
}
