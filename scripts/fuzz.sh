#!/usr/bin/env bash
# fuzz.sh replay|run [TARGET...]: builds the fuzz tree (clang + libFuzzer, ASan + UBSan) in
# $FUZZ_BUILD (build/fuzz) and either replays every target's corpus and regression inputs once
# (replay, part of `make test`) or fuzzes each target for $FUZZ_SECONDS seconds (run, `make
# fuzz`; 300 by default). New inputs found by a run go to build/fuzz/corpus/<target> (merge the
# interesting ones into tests/fuzz/corpus by hand); a crash leaves its input in
# build/fuzz/crashes/<target> and fails the run: keep it under tests/fuzz/regressions/<target>
# once fixed.
set -euo pipefail
mode=${1:-}
shift || true
build=${FUZZ_BUILD:-build/fuzz}
seconds=${FUZZ_SECONDS:-300}
jobs=${JOBS:-$(nproc)}
src=$(cd "$(dirname "$0")/.." && pwd)

case "$mode" in
  replay | run) ;;
  *)
    echo "usage: $0 replay|run [target...]" >&2
    exit 2
    ;;
esac

cxx=""
for c in clang++-14 clang++; do
  if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
done
cc=${cxx/clang++/clang}
# libFuzzer ships in libclang-rt-14-dev; without it there is nothing to run.
if [ -z "$cxx" ] || [ ! -f "$("$cxx" -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  msg="clang++ with libFuzzer not found (packages clang-14 and libclang-rt-14-dev: make deps)"
  if [ "$mode" = replay ]; then
    echo "fuzz: SKIPPED the fuzz corpus replay: $msg" >&2
    exit 0
  fi
  echo "fuzz: $msg" >&2
  exit 1
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DKESTAL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
fi
cmake --build "$build" -j "$jobs" --target fuzz_targets

if [ "$mode" = replay ]; then
  exec ctest --test-dir "$build" -L fuzz --output-on-failure -j "$jobs"
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzz_*; do
    [ -x "$f" ] && targets+=("$(basename "$f" | sed 's/^fuzz_//')")
  done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  crashes="$build/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  args=(-max_total_time="$seconds" -print_final_stats=1
    -artifact_prefix="$crashes/" -max_len=8192 -timeout=10 -rss_limit_mb=2048)
  dict="$src/tests/fuzz/$t.dict"
  [ -f "$dict" ] && args+=(-dict="$dict")
  seeds=("$src/tests/fuzz/corpus/$t")
  [ -d "$src/tests/fuzz/regressions/$t" ] && seeds+=("$src/tests/fuzz/regressions/$t")
  echo "fuzz: $t for ${seconds}s" >&2
  if ! "$build/fuzz_$t" "${args[@]}" "$corpus" "${seeds[@]}" > "$build/$t.log" 2>&1; then
    failed+=("$t")
    echo "fuzz: $t FAILED; see $build/$t.log and $crashes" >&2
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/$t.log" | sed "s/^/fuzz: $t /" >&2 || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
