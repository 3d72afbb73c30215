// The heartbeat's bounded requests (the configuration's reader checks the
// address).
#include "app/alerts/heartbeat.h"

#include <thread>

#include "app/config/secrets.h"
#include "base/app_identity.h"
#include "base/log.h"

namespace vandrel::app {

// Sends one heartbeat for a repository entry and repeats it until a 2xx answer comes or the tries
// or the time budget run out. ping() builds two addresses side by side: the request's from the
// configured URL, and one for the log from the parsed address. A failure ends in one log record
// and a false result. The configuration problem is handed out as the entry holds it.
std::optional<std::string> ping_url_problem(const RepoConfig& repo) {
  return repo.ping_url_problem;
}

bool ping(const RepoConfig& repo, PingKind kind, const std::string& body, const PingEdges& edges) {
  const auto& address = repo.ping_address;
  // An entry without a usable address returns false without a log record.
  if (!address || !repo.ping_url) return false;
  std::string url = *repo.ping_url;
  while (url.ends_with('/')) url.pop_back();
  const char* what = "success";
  // Start and fail keep the request's default method and ignore `body`; only success posts it.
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
      // Another try begins only if its pause and a full timeout still fit. With the defaults that
      // takes 15 s of the 60, so no retry begins once more than 45 s have passed.
      if (left < edges.pause + edges.timeout) break;
      if (edges.sleep)
        edges.sleep(edges.pause);
      else
        std::this_thread::sleep_for(edges.pause);
    }
    try {
      const long status = edges.send(request);
      if (status >= 200 && status <= 299) return true;
      // An answer outside 2xx and an exception are both retried; only the last one reaches the
      // log.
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
