#!/bin/sh
# Demo: a sample repository served by the local test hub on loopback, downloaded twice into
# ./demo-download (the second run reads the cached list and skips every file).
set -eu
build=${1:-build}
hub="$build/tools/testhub/testhub"
prog="$build/quillmoor"
work=$(mktemp -d)
. "$(dirname "$0")/testhub/serve.sh"
trap serve_cleanup EXIT INT TERM

"$hub" --make-sample "$work/repo" >/dev/null
# Rate-limited so the progress line can be watched; on DEMO_PORT when it is set, else on a port the
# kernel picks.
start_hub "$hub" --root "$work/repo" --port "${DEMO_PORT:-0}" --rate 8000000
[ -n "$port" ] || { echo "the test hub did not start" >&2; cat "$work/hub.out" >&2; exit 1; }

address="http://127.0.0.1:$port/models/demo-org/demo-model"
rm -rf demo-download
printf '\n$ quillmoor --m %s --o ./demo-download\n' "$address"
"$prog" --m "$address" --o ./demo-download
printf '\n$ quillmoor --m %s --o ./demo-download   (again: cached list, every file skipped)\n' "$address"
"$prog" --m "$address" --o ./demo-download
printf '\nfiles in ./demo-download:\n'
(cd demo-download && find . -type f | sort)
