// The release history as JSON:
// {"installing": {...} | null, "refused": [{"name", "version", "hashes", "note"}, ...]}
#include "updater/release_history.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "tuf/error.h"
#include "tuf/storage.h"
#include "updater/release_source.h"

namespace vandrel::updater {
namespace fs = std::filesystem;
namespace {

// Writes exactly the four keys that from_json() requires, so a key renamed or dropped here makes
// the saved history unreadable on the next load.
nlohmann::json to_json(const RememberedRelease& r) {
  return {{"name", r.name}, {"version", r.version}, {"hashes", r.hashes}, {"note", r.note}};
}

// at() throws on a missing key and get() on a wrong type; load_release_history() catches both.
RememberedRelease from_json(const nlohmann::json& j) {
  return {j.at("name").get<std::string>(), j.at("version").get<std::string>(),
          j.at("hashes").get<std::map<std::string, std::string>>(),
          j.at("note").get<std::string>()};
}

}  // namespace

bool same_archive(const std::map<std::string, std::string>& a,
                  const std::map<std::string, std::string>& b) {
  // Stays false when no algorithm is common, so two empty sets, or sha256 alone against sha512
  // alone, do not match.
  bool shared = false;
  for (const auto& [algorithm, digest] : a) {
    auto it = b.find(algorithm);
    if (it == b.end()) continue;
    // One disagreement outweighs any agreement: with equal sha256 but different sha512 digests the
    // answer is false.
    if (it->second != digest) return false;
    shared = true;
  }
  return shared;
}

ReleaseHistory load_release_history(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UpdateError("cannot read the release history " + file.string());
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions turned off, text that is not JSON gives a discarded value, which fails
  // is_object() below and leaves the history empty.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  ReleaseHistory history;
  try {
    if (j.is_object()) {
      if (j.contains("installing") && !j["installing"].is_null())
        history.installing = from_json(j["installing"]);
      for (const auto& r : j.value("refused", nlohmann::json::array()))
        history.refused.push_back(from_json(r));
    }
  } catch (const nlohmann::json::exception&) {
    // One bad record drops the whole history, including the records already read into it.
    return {};
  }
  return history;
}

void save_release_history(const fs::path& file, const ReleaseHistory& history) {
  // Both keys are written even when there is nothing to remember: null and an empty array, which
  // load_release_history() reads back as an empty history.
  nlohmann::json j = {{"installing", nullptr}, {"refused", nlohmann::json::array()}};
  if (history.installing) j["installing"] = to_json(*history.installing);
  for (const auto& r : history.refused) j["refused"].push_back(to_json(r));
  try {
    tuf::write_file_atomic(file, j.dump(1) + "\n");
  } catch (const tuf::Error& e) {
    throw UpdateError("cannot write the release history " + file.string() + ": " + e.detail());
  }
}

}  // namespace vandrel::updater
