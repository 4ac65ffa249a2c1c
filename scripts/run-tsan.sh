#!/usr/bin/env bash
# Runs the concurrency-heavy tests of a ThreadSanitizer build: the HTTP server and client, the
# chat flows whole and streamed, the event-stream tap, the statistics, the metrics shards
# recorded while scraped, the probe, the Ollama bridge, the background log writer and the
# termination watcher. A data race, a lock-order inversion or a leaked thread fails the test it
# happens in.
# Usage: scripts/run-tsan.sh BUILD_DIR [JOBS]
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [JOBS]" >&2
  exit 2
fi
build_dir=$1
jobs=${2:-2}
root=$(cd "$(dirname "$0")/.." && pwd)

# Test suites by gtest name; the fault tests of the servers and flows are picked up by name.
suites='HttpServerTest|RouterServingTest|HttpClientTest|HttpClientProxyTest|PooledHttp1Test|ChatNonStream|ChatStream'
suites+='|SseTapStream|SharedStatsConcurrency|StatsRecording|StatsHandler|Probe|OllamaBridge|Serve'
suites+='|ModelServer|LogFileWriterTest|SignalWatcherTest|StreamTimeLimit|MetricsConcurrency|MetricsEndpoint'
suites+='|SpendRedis|SpendRedisStore|UpstreamTls'
suites+='|[A-Za-z]*Fault[A-Za-z]*'
pattern="^([A-Za-z]+/)?($suites)\\."

# halt_on_error=0 lets a test report every race it meets; the exit code 66 then fails it.
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp second_deadlock_stack=1 history_size=4 exitcode=66${TSAN_OPTIONS:+ $TSAN_OPTIONS}"

# ThreadSanitizer of GCC 12 needs the address-space layout of older kernels; with more
# random bits in mmap addresses (vm.mmap_rnd_bits above 28) it stops with "unexpected memory
# mapping". Running without address randomisation avoids that; children inherit it.
launcher=()
if ! probe=$("$build_dir/tollgard_tests" --gtest_filter='KeysEqual.*' 2>&1); then
  if grep -q 'unexpected memory mapping' <<<"$probe" && setarch "$(uname -m)" -R true 2>/dev/null; then
    echo "ThreadSanitizer needs address randomisation off on this kernel: running under setarch -R"
    launcher=(setarch "$(uname -m)" -R)
  else
    echo "$probe" >&2
    exit 1
  fi
fi

cd "$build_dir"
"${launcher[@]}" ctest -j"$jobs" -R "$pattern" --output-on-failure
