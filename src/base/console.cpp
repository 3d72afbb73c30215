/*
 * Writes and flushes text on standard output under one mutex; print_line appends the line end
 * first, so both go out together.
 */
#include "base/console.h"

#include <iostream>
#include <mutex>
#include <string>

namespace vandrel::console {
namespace {
std::mutex mutex;
}  // namespace

void print(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << text;
  std::cout.flush();
}

void print_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  print(line);
}

}  // namespace vandrel::console
