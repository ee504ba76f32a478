#!/usr/bin/env bash
# Fuzzes the configuration reader for SECONDS (default 60): builds the libFuzzer target with
# clang in build-fuzz (engine only, ASan + UBSan), seeds the corpus with the config fixtures,
# and fails on any crash, hang, leak or round-trip mismatch.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build_dir=build-fuzz

# Everything is instrumented for coverage and the sanitizers; only the target links libFuzzer's
# main. clang warns about things g++ does not; those stay warnings here.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-error"
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZARVO_ENGINE_ONLY=ON -DZARVO_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build_dir" --target config_fuzz -j "$(nproc)"

corpus="$build_dir/corpus"
mkdir -p "$corpus"
cp tests/fixtures/config/*.json "$corpus/"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$build_dir/tests/fuzz/config_fuzz" -max_total_time="$seconds" -timeout=10 \
  -dict=tests/fuzz/config.dict -artifact_prefix="$build_dir/" -print_final_stats=1 "$corpus"
