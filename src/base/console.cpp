#include "base/console.h"

#include <iostream>
#include <mutex>
#include <string>

namespace vandrel::console {
namespace {
std::mutex mutex;
std::ostream* output = nullptr;
}  // namespace

void print(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex);
  std::ostream& out = output ? *output : std::cout;
  out << text;
  out.flush();
}

void print_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  print(line);
}

void set_output(std::ostream* out) {
  std::lock_guard<std::mutex> lock(mutex);
  output = out;
}

}  // namespace vandrel::console
