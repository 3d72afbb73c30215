// Verifying a targets role with 100,000 targets: parse, canonical form,
// signature check, and the whole path through the client's checks.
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
    return std::make_pair(repo.sign("targets"), std::make_pair(root.keys, root.roles.at("targets")));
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

}  // namespace

BENCHMARK_MAIN();
