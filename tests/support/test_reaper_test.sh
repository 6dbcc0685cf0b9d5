#!/usr/bin/env bash
# test-reaper end to end: a "test" that leaves processes behind (one in the background, one in a
# session of its own, one that ignores SIGTERM) and exits with 3 must end with all of them gone and
# the reaper exiting with 3; a test killed by a signal is reported by the same signal.
#   test_reaper_test.sh <test-reaper>
set -u
reaper=$1
tag="reaper-test-$$-$RANDOM"
fail() { echo "FAIL: $*"; pkill -f "$tag" 2>/dev/null; exit 1; }

start=$(date +%s)
"$reaper" bash -c "
  exec -a $tag-bg sleep 300 &
  setsid bash -c 'exec -a $tag-session sleep 300' &
  bash -c 'trap \"\" TERM; exec -a $tag-stubborn sleep 300' &
  sleep 0.2
  exit 3" 2>"${TMPDIR:-/tmp}/$tag.err"
rc=$?
[ "$rc" -eq 3 ] || fail "exit status $rc, not 3"
if pgrep -f "$tag" >/dev/null; then fail "left running: $(pgrep -af "$tag")"; fi
grep -q "left processes behind" "${TMPDIR:-/tmp}/$tag.err" || fail "no word of the leftovers"
# The one that ignores SIGTERM is killed after the grace (3 s), not much later.
[ $(( $(date +%s) - start )) -le 20 ] || fail "took $(( $(date +%s) - start )) s"

"$reaper" bash -c 'kill -SEGV $$' 2>/dev/null
rc=$?
[ "$rc" -eq $((128 + 11)) ] || fail "a test ended by SIGSEGV gave $rc, not 139"

"$reaper" /nonexistent/program 2>/dev/null
rc=$?
[ "$rc" -eq 127 ] || fail "a program that cannot run gave $rc, not 127"
rm -f "${TMPDIR:-/tmp}/$tag.err"
echo "test-reaper: leftovers ended, exit statuses kept"
