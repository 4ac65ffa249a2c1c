#!/usr/bin/env bash
# Checks the transcripts of a test run (tests/support/transcript.hpp) for leaked credentials:
# every key declared in tests/support/test_keys.hpp is searched for in every transcript, and
# a single hit fails the check. The check also fails when it could pass vacuously: no keys
# declared, no transcript written, or no log record or no received answer in the whole run.
# Usage: scripts/check-transcripts.sh TRANSCRIPT_DIR
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 TRANSCRIPT_DIR" >&2
  exit 2
fi
dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
keys_header="$root/tests/support/test_keys.hpp"

mapfile -t keys < <(sed -n 's/^inline constexpr std::string_view k[A-Za-z0-9]* = "\([^"\\]*\)";$/\1/p' "$keys_header")
declared=$(grep -c '^inline constexpr std::string_view k' "$keys_header" || true)
if [[ ${#keys[@]} -eq 0 || ${#keys[@]} -ne $declared ]]; then
  echo "check-transcripts: read ${#keys[@]} of $declared keys from $keys_header" >&2
  exit 1
fi

shopt -s nullglob
files=("$dir"/*.transcript)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "check-transcripts: no transcripts in $dir: the run recorded nothing to check" >&2
  exit 1
fi
# Each channel must have recorded something, or a broken capture would pass unnoticed.
for kind in '^--- log ' '^--- HTTP/1.1 bytes received ' '^--- HTTP/2 answer ' '^--- standard output of child '; do
  if ! grep -q -m1 -- "$kind" "${files[@]}"; then
    echo "check-transcripts: no entry matching '$kind' in $dir" >&2
    exit 1
  fi
done

leaks=0
for key in "${keys[@]}"; do
  if hits=$(grep -F -H -n -a -- "$key" "${files[@]}"); then
    echo "check-transcripts: LEAK of test key '$key':" >&2
    head -20 <<<"$hits" >&2
    leaks=$((leaks + 1))
  fi
done
if [[ $leaks -ne 0 ]]; then
  echo "check-transcripts: $leaks test key(s) found in $dir" >&2
  exit 1
fi
bytes=$(cat "${files[@]}" | wc -c)
echo "check-transcripts: ${#keys[@]} test keys absent from ${#files[@]} transcripts ($bytes bytes)"
