// Collecting the configuration's secrets and masking them in outside text.
#include "app/config/secrets.h"

#include <algorithm>

#include "app/config/config.h"
#include "base/log.h"
#include "base/text.h"

namespace vandrel::app {
namespace {

bool word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void add_text(std::vector<std::string>& out, const Json& object, const char* key) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) out.push_back(it->get<std::string>());
}

}  // namespace

std::optional<std::string> url_password(std::string_view url) {
  std::string_view authority;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
  } else if (url.starts_with("sftp:")) {
    authority = url.substr(5);
    authority = authority.substr(0, authority.find('/'));
  } else {
    return std::nullopt;
  }
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view user_info = authority.substr(0, at);
  const auto colon = user_info.find(':');
  if (colon == std::string_view::npos || colon + 1 == user_info.size()) return std::nullopt;
  return std::string(user_info.substr(colon + 1));
}

std::vector<std::string> entry_secrets(const Json& repo) {
  std::vector<std::string> secrets;
  add_text(secrets, repo, "RESTIC_PASSWORD");
  add_text(secrets, repo, "AWS_SECRET_ACCESS_KEY");
  add_text(secrets, repo, "REST_PASSWORD");
  if (auto url = repo.is_object() ? repo.find("REPO_URL") : repo.end();
      url != repo.end() && url->is_string()) {
    if (auto password = url_password(url->get_ref<const std::string&>())) {
      std::string decoded = percent_decoded(*password);
      secrets.push_back(std::move(*password));
      if (decoded != secrets.back()) secrets.push_back(std::move(decoded));
    }
  }
  return secrets;
}

std::vector<std::string> configured_secrets(const Json& configuration) {
  std::vector<std::string> secrets;
  if (!configuration.is_object()) return secrets;
  if (auto repos = configuration.find("REPOSITORIES");
      repos != configuration.end() && repos->is_array()) {
    for (const auto& repo : *repos) {
      auto own = entry_secrets(repo);
      secrets.insert(secrets.end(), own.begin(), own.end());
    }
  }
  if (auto mail = configuration.find("MAIL"); mail != configuration.end())
    add_text(secrets, *mail, "PASSWORD");
  return secrets;
}

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    forms.push_back(secret);
    if (std::string escaped = log::printable(secret); escaped != secret)
      forms.push_back(std::move(escaped));
  }
  if (forms.empty()) return std::string(text);
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    const bool starts_token = i == 0 || !word_char(text[i - 1]);
    auto whole = [&](const std::string& form) {
      return rest.starts_with(form) &&
             (form.size() == rest.size() || !word_char(rest[form.size()]));
    };
    auto match = starts_token ? std::find_if(forms.begin(), forms.end(), whole) : forms.end();
    if (match != forms.end()) {
      out += "***";
      i += match->size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string describe_failure(const std::exception_ptr& error,
                             const std::vector<std::string>& secrets) {
  return mask_secrets(log::describe(error), secrets);
}

}  // namespace vandrel::app
