// The heartbeat: an entry's optional PING_URL, a check of a watching service
// in the way of the Healthchecks ping API. The agent asks for "<url>/start"
// when a run starts, "<url>" (a POST with the report's text) when it
// succeeds, and "<url>/fail" when it fails, was stopped for silence, or the
// repository has just become overdue. A service that hears nothing in time
// tells its own administrators: the one way to learn of an agent, or a
// machine, that is gone.
//
// A ping is bounded (10 s a request, 3 tries with a pause between them, a
// minute at most in all) and never fails the run: a ping that cannot be
// delivered is logged (ERROR). Addresses are https, or http to 127.0.0.1 or
// ::1 only; records name them without user name and password.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/config/config.h"
#include "http/request.h"

namespace vandrel::app {

// Why the entry's PING_URL cannot be used (naming the key, never its value),
// or none when it is absent, null or good: as the configuration's reader
// found it.
std::optional<std::string> ping_url_problem(const RepoConfig& repo);

enum class PingKind { start, success, fail };

struct PingEdges {
  std::function<long(const http::Request&)> send = http::send;
  std::chrono::milliseconds timeout{10000};  // one request
  std::chrono::milliseconds pause{5000};     // between tries
  int tries = 3;
  std::chrono::milliseconds budget{60000};               // all tries of one ping
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};

// Tells the entry's PING_URL, if it has one, of `kind`; `body` goes with a
// success. Returns whether the service took it (a 2xx answer); false as
// well when the entry has no PING_URL.
bool ping(const RepoConfig& repo, PingKind kind, const std::string& body = {},
          const PingEdges& edges = {});

}  // namespace vandrel::app
