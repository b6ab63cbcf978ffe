#!/usr/bin/env bash
# Runs the fuzz targets for a while: fuzz/run.sh SECONDS [TARGET...] (default: every target).
# Builds the fuzz preset first (cmake --workflow --preset fuzz). Each target starts from its
# seed corpus in fuzz/corpus/<target> (playback: build/fuzz/seeds/playback, which
# fuzz_makeseeds --playback makes with ffmpeg) and keeps what it finds in build/fuzz/corpus/<target>;
# an input that fails is written to build/fuzz/artifacts/<target>/ and fails the run. The
# targets run side by side, at most JOBS at a time (environment, default: half the
# processors); each prints its coverage at the end. Logs: build/fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift

# Quiet unless the build fails: then its output says why.
if ! build_log=$(cmake --workflow --preset fuzz 2>&1); then
  printf '%s\n' "$build_log" >&2
  echo "fuzz/run.sh: the fuzz preset does not build" >&2
  exit 1
fi

bin=build/fuzz/fuzz
# Seeds coded by ffmpeg are made here, not kept in the repository.
if ! seeds_log=$("$bin/fuzz_makeseeds" --playback build/fuzz/seeds 2>&1); then
  printf '%s\n' "$seeds_log" >&2
  echo "fuzz/run.sh: fuzz_makeseeds --playback could not make the playback seeds" >&2
  exit 1
fi
seeds_of() {
  if [ -d "fuzz/corpus/$1" ]; then echo "fuzz/corpus/$1"; else echo "build/fuzz/seeds/$1"; fi
}
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for t in "$bin"/fuzz_*; do
    name=${t##*/fuzz_}
    [ "$name" = makeseeds ] || targets+=("$name")
  done
fi
for name in "${targets[@]}"; do
  if [ ! -x "$bin/fuzz_$name" ] || [ ! -d "$(seeds_of "$name")" ]; then
    echo "fuzz/run.sh: no target '$name' (or no seed corpus $(seeds_of "$name"))" >&2
    exit 2
  fi
done

jobs=${JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
mkdir -p build/fuzz/logs

run_one() {
  local name=$1
  local corpus=build/fuzz/corpus/$name artifacts=build/fuzz/artifacts/$name/
  mkdir -p "$corpus" "$artifacts"
  # -timeout: one input must never take this long (a hang); -rss_limit_mb: nor this much memory.
  "$bin/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "$(seeds_of "$name")" \
    >"build/fuzz/logs/$name.log" 2>&1 && echo 0 >"build/fuzz/logs/$name.rc" || echo 1 >"build/fuzz/logs/$name.rc"
}

failed=0
for name in "${targets[@]}"; do
  rm -f "build/fuzz/logs/$name.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait
for name in "${targets[@]}"; do
  if [ "$(cat "build/fuzz/logs/$name.rc" 2>/dev/null)" = 0 ]; then result=ok; else result=FAILED; failed=1; fi
  log=build/fuzz/logs/$name.log
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 | sed -E 's/^#([0-9]+)[[:space:]]+[A-Z]+[[:space:]]+/\1 runs, /')
  printf '%-14s %-6s %s\n' "$name" "$result" "$last"
  if [ "$result" = FAILED ]; then
    grep -E 'fuzz check failed|ERROR:|SUMMARY:|Test unit written' "$log" | head -5 | sed 's/^/    /'
  fi
done
exit $failed
