#!/usr/bin/env bash
# Installs the Debian 12 packages that tollgard builds, tests and benchmarks with.
# Idempotent: installs only what is missing. Needs root (or sudo) when something is missing.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config ccache git ca-certificates
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-16
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev
  libsimdjson-dev libyaml-cpp-dev libspdlog-dev libfmt-dev libcli11-dev libicu-dev
  libhyperscan-dev
  libsqlite3-dev libhiredis-dev redis-server
  libtcmalloc-minimal4
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
  wrk nghttp2-client nginx curl openssl procps python3 hyperfine
  dpkg-dev lintian systemd
  prometheus haproxy chromium libjs-chart.js
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

# A machine may carry Node.js from another source (a nodesource build bundles npm).
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
read -r -a missing <<<"${missing[*]:-}"

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
