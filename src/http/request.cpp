// The parts of a request common to both back ends.
#include "http/request.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vandrel::http {

std::string display(const Address& address) {
  std::string out = address.scheme + "://";
  out += address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  const bool default_port = (address.scheme == "https" && address.port == 443) ||
                            (address.scheme == "http" && address.port == 80);
  if (address.port != 0 && !default_port) out += ":" + std::to_string(address.port);
  out += address.path.empty() ? "/" : address.path;
  return out;
}

long send(const Request& request) {
  // The request's thread hands over a copy of its failure's message, not
  // the exception itself: it may outlive this call, and an exception object
  // shared between the two threads would be freed by whichever lets it go
  // last.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<long> status;
    std::optional<std::string> error;
  };
  auto outcome = std::make_shared<Outcome>();
  const std::string shown = display(split_address(request.url));
  std::thread([outcome, request] {
    std::optional<long> status;
    std::optional<std::string> error;
    try {
      status = send_directly(request);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure";
    }
    std::lock_guard lock(outcome->mutex);
    outcome->status = status;
    outcome->error = error;
    if (!status && !error) outcome->error = "no answer";
    outcome->done.notify_all();
  }).detach();
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, request.timeout + std::chrono::seconds(1),
                              [&] { return outcome->status || outcome->error; }))
    throw Error(shown + ": no answer within " + std::to_string(request.timeout.count()) + " ms");
  if (outcome->error) throw Error(*outcome->error);
  return *outcome->status;
}

}  // namespace vandrel::http
