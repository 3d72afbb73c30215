// Captured log records, for the tests of units that log. The one part of the
// test support that links a unit of the program (the log, vandrel_base).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::test {

// Collects every record of the program's logs while it exists.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Every record so far, formatted as "LEVEL:name:message" without the line end.
  std::vector<std::string> records() const;
  // Whether any record contains `needle`.
  bool contains(std::string_view needle) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vandrel::test
