/*
 * Collects log records in memory so that a test can look at them afterwards. Constructing a
 * LogCapture adds its sink to the program's log and destroying it takes the sink out again. In
 * between, records arrive through the sink and are read as copies, under the mutex that spdlog's
 * base_sink holds while it writes, so other threads may go on logging.
 */
#include "log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "base/log.h"

namespace vandrel::test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> records;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string text(buf.data(), buf.size());
    // The formatter ends a record with a line end, which would get in the way of comparing whole
    // records.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    records.push_back(std::move(text));
  }
  void flush_() override {}
  std::vector<std::string> snapshot() {
    // base_sink already holds this mutex when it calls sink_it_(), which therefore must not lock
    // it again; this method is called from outside and has to.
    std::lock_guard<std::mutex> lock(mutex_);
    return records;
  }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }
LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<std::string> LogCapture::records() const { return sink_->snapshot(); }

bool LogCapture::contains(std::string_view needle) const {
  for (const auto& r : records())
    if (r.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace vandrel::test
