// Collecting the configuration's secrets and masking them in outside text.
#include "app/secrets.h"

#include "base/log.h"

namespace vandrel::app {
namespace {

// ASCII only: a byte of a multi-byte UTF-8 letter is no word character, so a secret touching such
// a letter is still masked.
bool word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Passes over a value that is no object, a missing key and a member that is not text, so callers
// can hand in unchecked configuration.
void add_text(std::vector<std::string>& out, const Json& object, const char* key) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) out.push_back(it->get<std::string>());
}

}  // namespace

std::vector<std::string> entry_secrets(const RepoConfig& repo) {
  std::vector<std::string> secrets;
  add_text(secrets, repo, "RESTIC_PASSWORD");
  add_text(secrets, repo, "AWS_SECRET_ACCESS_KEY");
  add_text(secrets, repo, "REST_PASSWORD");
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
  std::string out(text);
  for (const auto& secret : secrets) {
    if (secret.size() < kMinMaskedSecret) continue;
    for (auto pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos)) {
      const auto end = pos + secret.size();
      // The ends of the text count as boundaries. With the secret "abcdefgh", "key=abcdefgh,"
      // becomes "key=***,", while "xabcdefgh" stays as it is.
      const bool whole =
          (pos == 0 || !word_char(out[pos - 1])) && (end == out.size() || !word_char(out[end]));
      if (whole) {
        out.replace(pos, secret.size(), "***");
        // Resumes behind the three stars, so the replacement itself is not searched again for this
        // secret.
        pos += 3;
      } else {
        // Moves on by one byte, not by the secret's length, so that an occurrence overlapping this
        // one is still found.
        ++pos;
      }
    }
  }
  return out;
}

std::string mask_secrets(std::string_view text) {
  // Collects the secrets anew on each call, so the masking follows what config holds at that
  // moment.
  return mask_secrets(text, configured_secrets(config));
}

std::string describe_failure(const std::exception_ptr& error) {
  return mask_secrets(log::describe(error));
}

}  // namespace vandrel::app
