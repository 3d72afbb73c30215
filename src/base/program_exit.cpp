/*
 * Ends the process by std::_Exit, which flushes no stream itself, so output and logs are flushed
 * by hand first. A test handler runs before all that and leaves by throwing.
 */
#include "base/program_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "base/log.h"

namespace vandrel {
namespace {
// A function-local static is constructed on first use, whatever the initialization order
// elsewhere.
std::function<void(int)>& handler() {
  static std::function<void(int)> h;
  return h;
}
std::function<void(int)>& last_words() {
  static std::function<void(int)> w;
  return w;
}
}  // namespace

void exit_program(int status) {
  if (auto& h = handler()) {
    h(status);
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  log::app().flush();
  log::root().flush();
  log::entry().flush();
  if (auto& words = last_words()) words(status);
  std::_Exit(status);
}

void set_exit_handler_for_all_threads(std::function<void(int)> h) { handler() = std::move(h); }

void set_last_words(std::function<void(int)> words) { last_words() = std::move(words); }

}  // namespace vandrel
