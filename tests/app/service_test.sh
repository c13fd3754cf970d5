#!/usr/bin/env bash
# The login services in service/: the systemd user unit passes systemd-analyze verify (with the
# built program in place of the installed one), stops the mount with SIGTERM and gives it longer
# than its drain time; the launchd agent is well-formed and gives the same time.
# Usage: service_test.sh SOURCE_DIR PATH/TO/larkvault-mount
set -euo pipefail
src=$1
bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

unit=$src/service/larkvault-mount.service
plist=$src/service/net.larkvault.mount.plist
[ -f "$unit" ] || fail "no $unit"
[ -f "$plist" ] || fail "no $plist"

seconds() {  # 2m -> 120, 150 -> 150, 90s -> 90
  case $1 in *m) echo $(( ${1%m} * 60 ));; *s) echo "${1%s}";; *) echo "$1";; esac
}
drain=$(sed -n 's/.*-drain-timeout \([0-9]*[ms]\?\).*/\1/p' "$unit")
[ -n "$drain" ] || fail "the unit's ExecStart gives no -drain-timeout"
grep -qx 'KillSignal=SIGTERM' "$unit" || fail "the unit does not stop with SIGTERM"
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
[ -n "$stop" ] && [ "$stop" -gt "$(seconds "$drain")" ] ||
  fail "TimeoutStopSec=$stop does not cover -drain-timeout $drain"
exit_to=$(tr -d ' \n' < "$plist" | sed -n 's|.*<key>ExitTimeOut</key><integer>\([0-9]*\)</integer>.*|\1|p')
[ -n "$exit_to" ] && [ "$exit_to" -gt "$(seconds "$drain")" ] || fail "ExitTimeOut=$exit_to too short"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed; the unit's check is skipped"
  exit 0
fi
sed "s|/usr/local/bin/larkvault-mount|$bin|" "$unit" > "$work/larkvault-mount.service"
out=$(systemd-analyze verify "$work/larkvault-mount.service" 2>&1) || fail "verify: $out"
# verify answers 0 for unknown keys and bad values too; each such line is a fault here.
[ -z "$out" ] || fail "verify: $out"
echo ok
