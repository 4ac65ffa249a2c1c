#!/usr/bin/env bash
# Runs every libFuzzer target (*_fuzz) of a build for the given number of seconds each.
# A target keeps its corpus in fuzz/corpus/<name without _fuzz>/, seeded from the directory
# fuzz/seeds.txt names for it. A crash, leak, time-out or out-of-memory fails the run; the
# input that caused it is kept in <build_dir>/fuzz-artifacts/<name>/.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build_dir=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)

shopt -s nullglob
targets=("$build_dir"/*_fuzz)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "no *_fuzz targets in $build_dir" >&2
  exit 1
fi

seed_dir() {
  local name=$1
  [[ -f "$root/fuzz/seeds.txt" ]] || return 0
  awk -v n="$name" '$1 == n { print $2 }' "$root/fuzz/seeds.txt"
}

failed=()
for target in "${targets[@]}"; do
  [[ -x $target ]] || continue
  name=$(basename "$target" _fuzz)
  corpus="$root/fuzz/corpus/$name"
  artifacts="$build_dir/fuzz-artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  seeds=$(seed_dir "$name")
  if [[ -n $seeds && -d "$root/$seeds" ]]; then
    cp -n "$root/$seeds"/* "$corpus"/ 2>/dev/null || true
  fi
  echo "=== fuzzing $name for ${seconds}s (corpus $corpus)"
  status=0
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" 2>&1 | tee "$artifacts/run.log" ||
    status=$?
  if [[ $status -ne 0 ]]; then
    echo "=== $name FAILED; reproducer in $artifacts/" >&2
    failed+=("$name")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  # Only the end of a long log may be kept, so the cause of each failure is repeated here.
  for name in "${failed[@]}"; do
    echo "=== why $name failed:" >&2
    grep -E '^==[0-9a-z_]+==|ERROR|SUMMARY|deadly signal|Test unit written|#[0-9]+ 0x[0-9a-f]+ in (tollgard|LLVMFuzzer)' \
      "$build_dir/fuzz-artifacts/$name/run.log" | head -40 >&2 || true
    for unit in "$build_dir/fuzz-artifacts/$name"/crash-* "$build_dir/fuzz-artifacts/$name"/timeout-* \
        "$build_dir/fuzz-artifacts/$name"/leak-* "$build_dir/fuzz-artifacts/$name"/oom-*; do
      echo "input $(basename "$unit") (base64): $(base64 -w0 "$unit" | head -c 4000)" >&2
    done
  done
  echo "fuzz failures: ${failed[*]}" >&2
  exit 1
fi
echo "=== all fuzz targets clean"
