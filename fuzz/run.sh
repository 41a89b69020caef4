#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer).
#
#   bash fuzz/run.sh                  every target once over its seed corpus (seconds)
#   bash fuzz/run.sh TARGET SECONDS   fuzz one target (stub_payload, settings_file, rules);
#                                     new inputs go to $BUILD/corpus/TARGET, crashes to $BUILD
#   bash fuzz/run.sh seeds            write the seed corpora in fuzz/corpus/ anew
#
# BUILD_DIR chooses the build directory (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=$(realpath -m "${BUILD_DIR:-build-fuzz}")
CORPUS=$PWD/fuzz/corpus
TARGETS=(stub_payload settings_file rules)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELMORA_FUZZ=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target velmora_fuzzers

case "${1:-}" in
"")
  for t in "${TARGETS[@]}"; do
    log=$BUILD/fuzz/fuzz_$t.log
    if ! "$BUILD/fuzz/fuzz_$t" -runs=0 "$CORPUS/$t" >"$log" 2>&1; then
      cat "$log" >&2
      echo "fuzz_$t: FAILED over fuzz/corpus/$t" >&2
      exit 1
    fi
    echo "fuzz_$t: $(find "$CORPUS/$t" -type f | wc -l) seeds, $(tail -n 1 "$log")"
  done
  ;;
seeds)
  "$BUILD/fuzz/fuzz_make_seeds" "$CORPUS"
  ;;
*)
  t=$1
  seconds=${2:?how many seconds}
  mkdir -p "$BUILD/corpus/$t"
  cd "$BUILD"
  "./fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 "corpus/$t" "$CORPUS/$t"
  ;;
esac
