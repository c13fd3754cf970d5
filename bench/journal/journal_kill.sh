#!/usr/bin/env bash
# 100 trials of a process appending saves to a journal, killed with SIGKILL at a random moment;
# after each kill, replay must yield every acknowledged save once. The figure is the share of
# acknowledged saves lost, replayed twice, or back after they landed.
set -euo pipefail
src=${LV_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
bin=${LV_BINARY_DIR:-$src/build/release}
driver=$bin/tests/journal/journal_kill_driver
[ -x "$driver" ] || { echo "missing $driver (build first)" >&2; exit 1; }
"$driver" trials "${KILL_TRIALS:-100}" 8 2>/dev/null | grep -v '^trial [0-9]*: save' || true
