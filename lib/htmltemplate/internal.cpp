// The shared helpers of the engine's internals: building text nodes and UTF-8.
#include <string>
#include <utility>
#include <vector>

#include "lib/htmltemplate/internal.h"

namespace htmltemplate::detail {

void AppendText(std::vector<Node>& out, std::string text, int line) {
  if (text.empty()) return;
  if (!out.empty() && out.back().kind == Node::Kind::kText) {
    out.back().text += text;
    return;
  }
  Node n;
  n.kind = Node::Kind::kText;
  n.line = line;
  n.text = std::move(text);
  out.push_back(std::move(n));
}

}  // namespace htmltemplate::detail
