// The text of a state file (the health book's, the run ledger's): an object
// whose first member is the list of repositories, laid out exactly as
// Json::dump(2) lays it out, but made one entry at a time. A file of ten
// thousand repositories is then never held as a document beside its text,
// which after every run would cost more than all else the agent keeps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/config/config.h"

namespace vandrel::app {

class StateFileText {
 public:
  // `list_key` names the list; `size_hint` is the room reserved at once (the
  // size of the text the last time, say), so that the text is not copied
  // over and over as it grows.
  explicit StateFileText(std::string_view list_key, std::size_t size_hint = 0);

  // The next element of the list.
  void add(const Json& entry);
  // A member after the list. No add() after it.
  void add_member(std::string_view key, const Json& value);
  // The whole text with its final newline.
  std::string finish() &&;

 private:
  void close_list();

  std::string text_;
  bool list_empty_ = true;
  bool list_closed_ = false;
};

}  // namespace vandrel::app
