# The rows over a slow link, sourced by all.sh (which provides sample, median, outcome, fresh_out,
# the nginx ports and the inputs' places). The same work runs through tools/relay at round trips
# of 0, 10 and 50 ms, over HTTP, TLS 1.3 (nginx's https port) and TLS 1.2 (its TLS 1.2 port):
#   small  200 files of 1-64 KiB, the listing cache in place: quillmoor vs curl making the same
#          requests (a HEAD and a ranged GET per file, one process) on one kept-alive connection and
#          with a new connection per request
#   walk   50 listings (49 empty directories under the model page): quillmoor's whole run vs curl
#          fetching the same pages, kept alive and on new connections
#   large  one 256 MiB file over a link of 50 MB/s each way: quillmoor's whole run (listing, probe,
#          GET) vs one curl GET
# Each is told as round trips per file or listing: (wall time at R - wall time at 0) / R / count.
# BENCH_LATENCY_REPEAT rounds (default 1: the delays, not the machine, set these times).

relay=$build/tools/relay/relay
lat_repeat=${BENCH_LATENCY_REPEAT:-1}
lat_rtts="0 10 50"
lat_rate=50000000
lat_small=$root/$org/lat-model
lat_walk=$root/$org/lat-walk
lat_large=$root/$org/lat-large/large.bin
lat_large_bytes=$((256 * 1048576))

# The three repositories, under ROOT before it is exported.
latency_inputs() {
  [ -x "$relay" ] || die "not built: $relay"
  if [ ! -f "$work/lat-model.ok" ]; then
    rm -rf "$lat_small"
    mkdir -p "$lat_small"
    for d in d00 d01 d02 d03 d04; do cp -R "$small/$d" "$lat_small/"; done
    touch "$work/lat-model.ok"
  fi
  if [ ! -f "$work/lat-walk.ok" ]; then
    rm -rf "$lat_walk"
    mkdir -p "$lat_walk"
    (cd "$lat_walk" && mkdir $(seq -f 'd%02g' 0 48))
    touch "$work/lat-walk.ok"
  fi
  if [ ! -f "$lat_large" ] || [ "$(stat -c %s "$lat_large")" -ne "$lat_large_bytes" ]; then
    mkdir -p "$(dirname "$lat_large")"
    head -c "$lat_large_bytes" /dev/urandom >"$lat_large.tmp"
    mv "$lat_large.tmp" "$lat_large"
  fi
}

# start_relay TARGET-PORT RTT-MS [RATE]: a relay in front of TARGET-PORT; sets relay_port.
start_relay() {
  rm -f "$run/relay.out"
  "$relay" --to "$1" --rtt "$2" ${3:+--rate "$3"} --log "$run/relay.log" >"$run/relay.out" &
  relay_pid=$!
  pids="$pids $relay_pid"
  i=0
  while [ $i -lt 100 ] && ! grep -q '^listening on ' "$run/relay.out" 2>/dev/null; do
    sleep 0.05
    i=$((i + 1))
  done
  relay_port=$(sed -n 's/^listening on //p' "$run/relay.out")
  [ -n "$relay_port" ] || die "the relay did not start"
}
stop_relay() {
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
}
target_port() { # PROTOCOL
  case $1 in http) echo "$port" ;; https) echo "$tls_port" ;; tls12) echo "$tls12_port" ;; esac
}
relayed() { # PROTOCOL: the relay's base address
  case $1 in http) echo "http://127.0.0.1:$relay_port" ;; *) echo "https://127.0.0.1:$relay_port" ;; esac
}

# lat_sample KEY CHECK COMMAND...: sample, and the connections the relay saw during it.
lat_sample() {
  opened_before=$(grep -c ' opened$' "$run/relay.log" 2>/dev/null || true)
  sample "$@"
  opened_after=$(grep -c ' opened$' "$run/relay.log" 2>/dev/null || true)
  printf '%s %s\n' "$1" "$((opened_after - opened_before))" >>"$run/lat-connections"
}

lat_small_ok() { diff -rq -x '*-index.cache' "$out/lat-small" "$lat_small" >/dev/null; }
lat_walk_ok() { [ -z "$(ls -A "$out/lat-walk" 2>/dev/null)" ]; }
lat_large_ok() { cmp -s "$out/large.bin" "$lat_large"; }
lat_pages_ok() { [ "$(find "$out/lat-pages" -name listing.json | wc -l)" -eq 50 ]; }

# lat_config BASE CONNECTION-HEADER: curl's HEAD and ranged GET of each small file.
lat_small_config() {
  find "$lat_small" -type f | sed "s|^$lat_small/||" | sort | while read -r rel; do
    u="$1/$org/lat-model/$rel?download=true"
    printf 'url = "%s"\nhead\nsilent\noutput = "/dev/null"\n%scacert = "%s"\nnext\n' "$u" "$2" "$ca"
    printf 'url = "%s"\nrange = "0-"\nsilent\noutput = "%s"\ncreate-dirs\n%scacert = "%s"\nnext\n' \
      "$u" "$out/lat-small/$rel" "$2" "$ca"
  done | sed '$d'
}
lat_walk_config() {
  {
    printf 'url = "%s"\nsilent\noutput = "%s"\ncreate-dirs\n%scacert = "%s"\nnext\n' \
      "$1/models/$org/lat-walk?json=true" "$out/lat-pages/listing.json" "$2" "$ca"
    seq -f 'd%02g' 0 48 | while read -r d; do
      printf 'url = "%s"\nsilent\noutput = "%s"\ncreate-dirs\n%scacert = "%s"\nnext\n' \
        "$1/models/$org/lat-walk/$d?json=true" "$out/lat-pages/$d/listing.json" "$2" "$ca"
    done
  } | sed '$d'
}

# The small files' listing cache, made once straight from nginx: a cache file holds paths only,
# so it serves any address once named after it.
lat_cache() {
  [ -f "$run/lat-small.cache" ] && return 0
  fresh_out
  "$quillmoor" --m "http://127.0.0.1:$port/models/$org/lat-model" --o "$out/lat-small" >/dev/null ||
    die "could not fetch the small files' listing"
  mv "$out"/lat-small/*-index.cache "$run/lat-small.cache"
}

close_header='header = "Connection: close"
'
latency_round() { # PROTOCOL RTT-MS
  proto=$1 rtt=$2
  start_relay "$(target_port "$proto")" "$rtt"
  b=$(relayed "$proto")
  address="$b/models/$org/lat-model"
  fresh_out
  mkdir -p "$out/lat-small"
  cp "$run/lat-small.cache" "$out/lat-small/$(printf %s "$address" | md5sum | cut -d' ' -f1)-index.cache"
  lat_sample "lat.small.$proto.$rtt.quillmoor" lat_small_ok env SSL_CERT_FILE="$ca" "$quillmoor" --m "$address" \
    --o "$out/lat-small"
  lat_small_config "$b" "" >"$run/lat.curlrc"
  fresh_out
  lat_sample "lat.small.$proto.$rtt.keep" lat_small_ok curl -K "$run/lat.curlrc"
  lat_small_config "$b" "$close_header" >"$run/lat.curlrc"
  fresh_out
  lat_sample "lat.small.$proto.$rtt.new" lat_small_ok curl -K "$run/lat.curlrc"

  fresh_out
  lat_sample "lat.walk.$proto.$rtt.quillmoor" lat_walk_ok env SSL_CERT_FILE="$ca" "$quillmoor" \
    --m "$b/models/$org/lat-walk" --o "$out/lat-walk"
  lat_walk_config "$b" "" >"$run/lat.curlrc"
  fresh_out
  lat_sample "lat.walk.$proto.$rtt.keep" lat_pages_ok curl -K "$run/lat.curlrc"
  lat_walk_config "$b" "$close_header" >"$run/lat.curlrc"
  fresh_out
  lat_sample "lat.walk.$proto.$rtt.new" lat_pages_ok curl -K "$run/lat.curlrc"
  stop_relay

  start_relay "$(target_port "$proto")" "$rtt" "$lat_rate"
  b=$(relayed "$proto")
  fresh_out
  lat_sample "lat.large.$proto.$rtt.quillmoor" lat_large_ok env SSL_CERT_FILE="$ca" "$quillmoor" \
    --m "$b/models/$org/lat-large" --o "$out"
  fresh_out
  lat_sample "lat.large.$proto.$rtt.curl" lat_large_ok curl -s --cacert "$ca" -o "$out/large.bin" \
    "$b/$org/lat-large/large.bin?download=true"
  stop_relay
}

latency_rounds() {
  lat_cache
  : >"$run/lat-connections"
  n=0
  while [ "$n" -lt "$lat_repeat" ]; do
    n=$((n + 1))
    for proto in http https tls12; do
      for rtt in $lat_rtts; do
        say "slow link: $proto at $rtt ms, round $n of $lat_repeat"
        latency_round "$proto" "$rtt"
      done
    done
  done
}

# round_trips KEY-AT-R KEY-AT-0 RTT-MS COUNT: round trips per unit, from the medians.
round_trips() {
  awk -v a="$(median "$1" 2)" -v z="$(median "$2" 2)" -v r="$3" -v n="$4" \
    'BEGIN { if (a == "-" || z == "-") print "-"; else printf "%.2f", (a - z) / (r / 1000) / n }'
}
# connections WORK PROTOCOL CLIENT COUNT: connections per unit at 50 ms, the first sample's.
connections() {
  awk -v k="lat.$1.$2.50.$3" -v n="$4" '$1 == k { printf "%.2f", $2 / n; exit }' "$run/lat-connections"
}

# lat_row WORK LABEL PROTOCOL COUNT GOAL: one row; the goal is on quillmoor at 50 ms ("-": none).
lat_row() {
  work=$1 label=$2 proto=$3 count=$4 goal=$5
  q0=lat.$work.$proto.0.quillmoor
  q10=$(round_trips "lat.$work.$proto.10.quillmoor" "$q0" 10 "$count")
  q50=$(round_trips "lat.$work.$proto.50.quillmoor" "$q0" 50 "$count")
  if [ "$work" = large ]; then
    keep=$(round_trips "lat.large.$proto.50.curl" "lat.large.$proto.0.curl" 50 1)
    new="$keep"
    copies="$(outcome "lat.large.$proto.50.quillmoor") / $(outcome "lat.large.$proto.50.curl")"
  else
    keep=$(round_trips "lat.$work.$proto.50.keep" "lat.$work.$proto.0.keep" 50 "$count")
    new=$(round_trips "lat.$work.$proto.50.new" "lat.$work.$proto.0.new" 50 "$count")
    copies="$(outcome "lat.$work.$proto.50.quillmoor") / $(outcome "lat.$work.$proto.50.keep") / $(outcome "lat.$work.$proto.50.new")"
  fi
  if [ "$goal" = - ]; then
    met=-
  elif awk -v v="$q50" -v g="$goal" 'BEGIN { exit !(v != "-" && v <= g) }'; then
    met=yes
  else
    met=no
  fi
  walls="$(median "$q0" 2) / $(median "lat.$work.$proto.10.quillmoor" 2) / $(median "lat.$work.$proto.50.quillmoor" 2)"
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$label" "$proto" "$walls" "$q10" "$q50" \
    "$keep" "$new" "$(connections "$work" "$proto" quillmoor "$count")" "$goal" "$met" "$copies"
}

latency_table() {
  printf '| work (round trips per) | protocol | quillmoor wall s at 0 / 10 / 50 ms | quillmoor at 10 ms | quillmoor at 50 ms | curl keep-alive at 50 ms | curl new connection per request at 50 ms | quillmoor connections per unit at 50 ms | goal at 50 ms | met | copies at 50 ms (quillmoor / curl) |\n'
  printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
  for proto in http https tls12; do
    if [ "$proto" = http ]; then goal=2.2; else goal=2.5; fi
    lat_row small "200 small files (file)" "$proto" 200 "$goal"
  done
  for proto in http https tls12; do lat_row walk "listing walk, 50 listings (listing)" "$proto" 50 1.6; done
  for proto in http https tls12; do lat_row large "one 256 MiB file at 50 MB/s (beyond the transfer)" "$proto" 1 -; done
}

latency_report() {
  printf '\n## Over a slow link\n\n'
  printf 'Through tools/relay (each direction delayed by half the round trip, a new connection'"'"'s first bytes by one round trip more), in front of the same nginx; %s round(s); "tls12" is the server held to TLS 1.2, "https" negotiates TLS 1.3. Round trips per file or listing are (wall time at R - wall time at 0 ms) / R / count, for quillmoor and for curl making the same requests in one process on one kept-alive connection or on a new connection per request (for the large file, curl'"'"'s one GET). Connections per unit are those the relay saw during quillmoor'"'"'s run at 50 ms.\n\n' "$lat_repeat"
  latency_table
}
