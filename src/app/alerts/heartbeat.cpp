// The heartbeat's address rules and its bounded requests.
#include "app/alerts/heartbeat.h"

#include <thread>

#include "app/config/secrets.h"
#include "base/app_identity.h"
#include "base/log.h"

namespace vandrel::app {
namespace {

bool loopback(const std::string& host) { return host == "127.0.0.1" || host == "::1"; }

// The entry's address, checked; none without one.
std::optional<http::Address> checked_address(const RepoConfig& repo, std::string* problem) {
  auto it = repo.find("PING_URL");
  if (it == repo.end() || it->is_null()) return std::nullopt;
  auto refuse = [&](std::string why) -> std::optional<http::Address> {
    if (problem) *problem = "PING_URL " + std::move(why);
    return std::nullopt;
  };
  if (!it->is_string()) return refuse("must be an address (a text), not " + value_kind(*it));
  http::Address a;
  try {
    a = http::split_address(it->get<std::string>());
  } catch (const http::Error& e) {
    return refuse(std::string("is ") + e.what());
  }
  if (a.scheme != "https" && !loopback(a.host))
    return refuse("must be an https address (http only to 127.0.0.1 or ::1)");
  if (a.host.empty()) return refuse("has no host");
  if (a.has_query || a.has_fragment)
    return refuse("must not have a query or fragment: /start and /fail are added to its path");
  return a;
}

}  // namespace

std::optional<std::string> ping_url_problem(const RepoConfig& repo) {
  std::string problem;
  checked_address(repo, &problem);
  if (problem.empty()) return std::nullopt;
  return problem;
}

bool ping(const RepoConfig& repo, PingKind kind, const std::string& body, const PingEdges& edges) {
  const auto address = checked_address(repo, nullptr);
  if (!address) return false;
  std::string url = repo["PING_URL"].get<std::string>();
  while (url.ends_with('/')) url.pop_back();
  const char* what = "success";
  http::Request request;
  if (kind == PingKind::start) {
    url += "/start";
    what = "start";
  } else if (kind == PingKind::fail) {
    url += "/fail";
    what = "fail";
  } else {
    request.method = "POST";
    request.body = body;
  }
  request.url = url;
  request.timeout = edges.timeout;
  request.user_agent = std::string(APP_NAME) + "/" + APP_VERSION;
  http::Address shown_address = *address;
  shown_address.path = shown_address.path == "/" ? "" : shown_address.path;
  while (shown_address.path.ends_with('/')) shown_address.path.pop_back();
  shown_address.path += kind == PingKind::start ? "/start" : kind == PingKind::fail ? "/fail" : "";
  const std::string shown = http::display(shown_address);
  // The address's own user name and password are secrets as well; the
  // messages of the request name the address without them.
  std::vector<std::string> secrets = entry_secrets(repo);
  secrets.push_back(address->user);
  secrets.push_back(address->password);

  const auto started = std::chrono::steady_clock::now();
  std::string last_failure;
  for (int attempt = 1; attempt <= edges.tries; ++attempt) {
    if (attempt > 1) {
      const auto left = edges.budget - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started);
      if (left < edges.pause + edges.timeout) break;
      if (edges.sleep)
        edges.sleep(edges.pause);
      else
        std::this_thread::sleep_for(edges.pause);
    }
    try {
      const long status = edges.send(request);
      if (status >= 200 && status <= 299) return true;
      last_failure = "answer " + std::to_string(status);
    } catch (const std::exception& e) {
      last_failure = e.what();
    }
  }
  log::app().error("Heartbeat (" + std::string(what) + ") für Repo " +
                   repo_name_or(repo, "(ohne REPO_NAME)") + " an " + shown + " nicht angekommen\n" +
                   mask_secrets(last_failure, secrets));
  return false;
}

}  // namespace vandrel::app
