#!/bin/sh
# Demo: a sample repository served by the local test hub on loopback, downloaded twice into
# ./demo-download (the second run reads the cached list and skips every file).
set -eu
build=${1:-build}
hub="$build/tools/testhub/testhub"
prog="$build/quillmoor"
work=$(mktemp -d)
hub_pid=
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$hub" --make-sample "$work/repo" >/dev/null
# Rate-limited so the progress line can be watched.
"$hub" --root "$work/repo" --port 0 --rate 8000000 >"$work/hub.out" 2>&1 &
hub_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$work/hub.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the test hub did not start" >&2; cat "$work/hub.out" >&2; exit 1; }

address="http://127.0.0.1:$port/models/demo-org/demo-model"
rm -rf demo-download
printf '\n$ quillmoor --m %s --o ./demo-download\n' "$address"
"$prog" --m "$address" --o ./demo-download
printf '\n$ quillmoor --m %s --o ./demo-download   (again: cached list, every file skipped)\n' "$address"
"$prog" --m "$address" --o ./demo-download
printf '\nfiles in ./demo-download:\n'
(cd demo-download && find . -type f | sort)
