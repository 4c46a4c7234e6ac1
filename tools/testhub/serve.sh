# Sourced by the scripts that serve a sample repository with the test hub (POSIX sh).
# They set `work` to a scratch directory first; serve_cleanup stops the hub and removes it.

hub_pid=
serve_cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null || true
  rm -rf "$work"
}

# start_hub HUB ARGS...: starts the hub in the background, its output in $work/hub.out, and sets
# hub_pid and, once it listens, port (empty when it has not started within ten seconds).
start_hub() {
  hub_binary=$1
  shift
  "$hub_binary" "$@" >"$work/hub.out" 2>&1 &
  hub_pid=$!
  port=
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$work/hub.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
}
