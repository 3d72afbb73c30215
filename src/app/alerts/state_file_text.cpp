// A state file's text, an entry at a time.
#include "app/alerts/state_file_text.h"

namespace vandrel::app {
namespace {

// `value` as dump(2) writes it `depth` levels down: every line after the
// first indented by two spaces a level (texts hold no raw newline).
void append_at_depth(std::string& out, const Json& value, int depth) {
  const std::string text = value.dump(2);
  const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    out.append(text, from, end + 1 - from);
    out += indent;
  }
  out.append(text, from);
}

void append_key(std::string& out, std::string_view key) {
  out += Json(std::string(key)).dump();
  out += ": ";
}

}  // namespace

StateFileText::StateFileText(std::string_view list_key, std::size_t size_hint) {
  text_.reserve(size_hint);
  text_ += "{\n  ";
  append_key(text_, list_key);
  text_ += "[";
}

void StateFileText::add(const Json& entry) {
  text_ += list_empty_ ? "\n    " : ",\n    ";
  list_empty_ = false;
  append_at_depth(text_, entry, 2);
}

void StateFileText::close_list() {
  if (list_closed_) return;
  list_closed_ = true;
  text_ += list_empty_ ? "]" : "\n  ]";
}

void StateFileText::add_member(std::string_view key, const Json& value) {
  close_list();
  text_ += ",\n  ";
  append_key(text_, key);
  append_at_depth(text_, value, 1);
}

std::string StateFileText::finish() && {
  close_list();
  text_ += "\n}\n";
  return std::move(text_);
}

}  // namespace vandrel::app
