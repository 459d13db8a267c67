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

void AppendUTF8(std::string& s, std::uint32_t v) {
  if (v < 0x80) {
    s += static_cast<char>(v);
  } else if (v < 0x800) {
    s += static_cast<char>(0xC0 | (v >> 6));
    s += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    s += static_cast<char>(0xE0 | (v >> 12));
    s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (v >> 18));
    s += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (v & 0x3F));
  }
}

}  // namespace htmltemplate::detail
