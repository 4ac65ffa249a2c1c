#!/usr/bin/env bash
# Checks the Debian package that `make package` built, as root on Debian 12: lintian finds no
# error, `apt-get install ./tollgard_*.deb` installs it with its dependencies, the installed
# binary accepts the installed configuration (as its own user too, and through the search order),
# systemd-analyze accepts the installed unit; then the package is removed and purged again,
# also when a step fails.
set -euo pipefail

dir=${1:-build/package}
debs=("$dir"/tollgard_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "expected exactly one tollgard_*.deb in $dir" >&2
  exit 1
fi
deb=$(realpath "${debs[0]}")
config=/etc/tollgard/config.yaml
unit=/lib/systemd/system/tollgard.service
export DEBIAN_FRONTEND=noninteractive

echo "--- lintian $deb"
lintian --fail-on error --info "$deb"

remove() {
  echo "--- apt-get remove, purge"
  apt-get remove -y -qq tollgard
  apt-get purge -y -qq tollgard
}
trap remove EXIT

echo "--- apt-get install $deb"
apt-get install -y -qq "$deb"

echo "--- the installed files"
command -v tollgard
tollgard --version
stat -c '%n %U:%G %a' "$config"
test "$(stat -c '%U:%G %a' "$config")" = "root:tollgard 640"

echo "--- tollgard --check-config -c $config"
tollgard --check-config -c "$config"
# The service's own user reads it; without -c the search ends at the system-wide file.
# (Not through `tee /dev/stderr`: opening it truncates a log file that stderr goes to.)
checked=$(cd / && runuser -u tollgard -- tollgard -t)
echo "$checked"
grep -qx "configuration OK: $config" <<<"$checked"

echo "--- systemd-analyze verify $unit"
systemd-analyze verify "$unit"

trap - EXIT
remove
if [ -e "$config" ] || [ -e "$unit" ] || [ -e /usr/bin/tollgard ]; then
  echo "the package left files behind" >&2
  exit 1
fi
echo "--- the package installs, checks and removes cleanly"
