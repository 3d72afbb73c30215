// Verifying a targets role with 100,000 targets: parse, canonical form,
// signature check, the plain way (a document, then the table) and the
// client's (the table while parsing).
#include <benchmark/benchmark.h>

#include "tuf/metadata.h"
#include "tuf/repository.h"

namespace {

using namespace vandrel::tuf;

const std::pair<std::string, std::pair<std::map<std::string, PublicKey>, RoleKeys>>& big_targets() {
  static const auto value = [] {
    Repository repo;
    for (int i = 0; i < 100000; ++i)
      repo.add_target("releases/" + std::to_string(i) + "/vandrel-" + std::to_string(i) + ".tar.gz",
                      "content " + std::to_string(i));
    Envelope root_env = parse_envelope(repo.root_file(1), "root");
    Root root = parse_root(root_env);
    return std::make_pair(repo.sign("targets"),
                          std::make_pair(root.keys, root.roles.at("targets")));
  }();
  return value;
}

void BM_VerifyTargets100k(benchmark::State& state) {
  const auto& [bytes, trust] = big_targets();
  for (auto _ : state) {
    Envelope env = parse_envelope(bytes, "targets");
    verify_threshold(env, trust.first, trust.second, "targets");
    Targets t = parse_targets(env, "targets");
    benchmark::DoNotOptimize(t.targets.size());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_VerifyTargets100k)->Unit(benchmark::kMillisecond);

// The client's way: the targets read into their table while the bytes are
// parsed, with no document of them.
void BM_ReadTargetsRole100k(benchmark::State& state) {
  const auto& [bytes, trust] = big_targets();
  for (auto _ : state) {
    Envelope env;
    Targets t = read_targets_role(bytes, "targets", env);
    verify_threshold(env, trust.first, trust.second, "targets");
    benchmark::DoNotOptimize(t.targets.size());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ReadTargetsRole100k)->Unit(benchmark::kMillisecond);

// The parts: nlohmann's parse alone (the floor), the envelope (parse and
// canonical form), and the signature check over the canonical bytes.
void BM_JsonParseOnly(benchmark::State& state) {
  const auto& bytes = big_targets().first;
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bytes).size());
}
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMillisecond);

void BM_EnvelopeOnly(benchmark::State& state) {
  const auto& bytes = big_targets().first;
  for (auto _ : state) benchmark::DoNotOptimize(parse_envelope(bytes, "targets").canonical.size());
}
BENCHMARK(BM_EnvelopeOnly)->Unit(benchmark::kMillisecond);

void BM_SignatureOnly(benchmark::State& state) {
  const auto& [bytes, trust] = big_targets();
  Envelope env = parse_envelope(bytes, "targets");
  for (auto _ : state) verify_threshold(env, trust.first, trust.second, "targets");
}
BENCHMARK(BM_SignatureOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
