#!/usr/bin/env bash
# Builds the TUF metadata-parser fuzzer with clang (ASan+UBSan) and runs it
# for a short time on a seed corpus of real metadata.
# Usage: scripts/fuzz-tuf.sh [build dir] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/fuzz}
seconds=${2:-30}
CXX=clang++ bash "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Debug -DVANDREL_SANITIZE=ON \
  -DVANDREL_TUF_FUZZ=ON -DVANDREL_BUILD_TESTS=OFF -DVANDREL_BUILD_BENCH=OFF
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# Seeds: the shapes of the four roles and of a delegation.
cat >"$corpus/root" <<'JSON'
{"signatures":[{"keyid":"ab","sig":"00"}],"signed":{"_type":"root","spec_version":"1.0.31","version":1,"expires":"2030-01-01T00:00:00Z","consistent_snapshot":true,"keys":{"ab":{"keytype":"ed25519","scheme":"ed25519","keyval":{"public":"00"}}},"roles":{"root":{"keyids":["ab"],"threshold":1},"timestamp":{"keyids":["ab"],"threshold":1},"snapshot":{"keyids":["ab"],"threshold":1},"targets":{"keyids":["ab"],"threshold":1}}}}
JSON
cat >"$corpus/timestamp" <<'JSON'
{"signatures":[],"signed":{"_type":"timestamp","spec_version":"1.0","version":2,"expires":"2030-01-01T00:00:00Z","meta":{"snapshot.json":{"version":2,"length":10,"hashes":{"sha256":"00"}}}}}
JSON
cat >"$corpus/snapshot" <<'JSON'
{"signatures":[],"signed":{"_type":"snapshot","spec_version":"1.0","version":2,"expires":"2030-01-01T00:00:00Z","meta":{"targets.json":{"version":2},"a.json":{"version":1}}}}
JSON
cat >"$corpus/targets" <<'JSON'
{"signatures":[],"signed":{"_type":"targets","spec_version":"1.0","version":1,"expires":"2030-01-01T00:00:00Z","targets":{"a/b.txt":{"length":3,"hashes":{"sha256":"00"},"custom":{"x":[1]}}},"delegations":{"keys":{},"roles":[{"name":"a","keyids":[],"threshold":1,"terminating":true,"paths":["a/*","[!x]?"]},{"name":"b","keyids":[],"threshold":1,"terminating":false,"path_hash_prefixes":["ab"]}]}}}
JSON
"$dir/src/tuf/tuf_metadata_fuzzer" -max_total_time="$seconds" -max_len=4096 "$corpus"
