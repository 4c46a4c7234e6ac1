#!/bin/sh
# Every benchmark in one run, against nginx over loopback (HTTP and HTTPS), each client timed with
# /usr/bin/time and every copy compared byte for byte:
#   large    one 1 GiB file: quillmoor vs `curl -s -o` and `wget -q -O`; quillmoor once more with
#            proxy variables set and the host in NO_PROXY, so the desktop's proxy settings go unread
#   resume   the same file 90% present: quillmoor vs `curl -C - -o`
#   small    2,000 files (1-64 KiB, 50 directories): quillmoor with its listing cache in place vs
#            curl making the same requests (a HEAD and a ranged GET per file, each on a fresh
#            connection, one process); quillmoor without the cache is shown too
#   walk     20,500 entries in 501 listings: quillmoor as a user runs it (process, desktop proxy
#            lookup, walk, cache), up to its first file, vs curl fetching the same pages on fresh
#            connections in one process; and once a walk of 10^6 entries, for its peak RSS
#   progress the bar's cost: one transfer with standard error on a terminal vs not, and the share
#            of instructions spent in the bar (callgrind, when valgrind is installed)
#   start-up `quillmoor --version` vs `curl --version`, each started 100 times in a row; and 100
#            runs that stop at a refused connection vs 100 × `quillmoor --version`: what a run pays
#            before its first request (the desktop proxy lookup among it)
#   latency  200 small files, a walk of 50 listings and one 256 MiB file through tools/relay at
#            round trips of 0, 10 and 50 ms, as round trips per file or listing beside curl kept
#            alive and curl on a new connection per request (bench/latency.sh)
# Prints one Markdown table of ratios quillmoor/peer (medians of BENCH_REPEAT runs) and writes it
# to bench/RESULTS.md.
#
#   bench/all.sh [BUILD-DIR]     (./run bench builds first and calls this)
#
# Environment: BENCH_DIR (scratch, default ${TMPDIR:-/tmp}/quillmoor-bench; generated inputs are
# kept there for reruns), BENCH_OUT (where the copies go, default /dev/shm when it has room),
# BENCH_SIZE_MIB (large file, default 1024), BENCH_REPEAT (default 3), BENCH_LATENCY_REPEAT (the
# slow-link rounds, default 1), BENCH_PARTS ("loopback latency" by default: the rows of either
# alone), BENCH_QUILLMOOR (the program measured, default the build's), BENCH_RESULTS (default
# bench/RESULTS.md; "-" writes no file).
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILLMOOR_BUILD_DIR:-build}}
case $build in /*) ;; *) build=$top/$build ;; esac
quillmoor=${BENCH_QUILLMOOR:-$build/quillmoor}
testhub=$build/tools/testhub/testhub
transfer_bench=$build/bench/transfer_bench
work=${BENCH_DIR:-${TMPDIR:-/tmp}/quillmoor-bench}
size_mib=${BENCH_SIZE_MIB:-1024}
repeat=${BENCH_REPEAT:-3}
results=${BENCH_RESULTS:-$top/bench/RESULTS.md}
limit=300 # seconds one client run may take before it counts as failed
org=bench-org
parts=${BENCH_PARTS:-loopback latency}
part() { case " $parts " in *" $1 "*) return 0 ;; esac; return 1; }

die() {
  printf 'bench: %s\n' "$*" >&2
  exit 1
}
say() { printf 'bench: %s\n' "$*" >&2; }

nginx=$(command -v nginx 2>/dev/null || true)
[ -z "$nginx" ] && [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx
[ -n "$nginx" ] || die "nginx not found (./run bench installs nginx-light)"
[ -x /usr/bin/time ] || die "/usr/bin/time not found"
for tool in curl wget timeout cmp diff dd script; do
  command -v $tool >/dev/null 2>&1 || die "$tool not found"
done
for binary in "$quillmoor" "$testhub" "$transfer_bench"; do
  [ -x "$binary" ] || die "not built: $binary"
done

# Loopback only: no proxy may take part.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

mkdir -p "$work"
run=$work/all-run
# Copies land in memory when there is room, so the disk's writeback does not blur the clients' own
# costs; BENCH_OUT chooses another place.
shm_free_kib=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
if [ -n "${BENCH_OUT:-}" ]; then
  out=$BENCH_OUT
elif [ -w /dev/shm ] && [ "${shm_free_kib:-0}" -gt $((size_mib * 1024 + 1048576)) ]; then
  out=/dev/shm/quillmoor-bench-out
else
  out=$work/all-out
fi
samples=$run/samples
pids=
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
rm -rf "$run" "$out"
mkdir -p "$run"
: >"$samples"

# --- inputs (kept in $work/root between runs) ---------------------------------------------------
root=$work/root
big=$root/$org/bench-model/big.bin
mid=$root/$org/progress-model/mid.bin
small=$root/$org/small-model
wide=$root/$org/wide-model

bytes=$((size_mib * 1048576))
if [ ! -f "$big" ] || [ "$(stat -c %s "$big")" -ne "$bytes" ]; then
  mkdir -p "$(dirname "$big")"
  say "writing a $size_mib MiB file"
  head -c "$bytes" /dev/urandom >"$big.tmp"
  mv "$big.tmp" "$big"
fi
mid_bytes=$((100 * 1048576))
if [ ! -f "$mid" ] || [ "$(stat -c %s "$mid")" -ne "$mid_bytes" ]; then
  mkdir -p "$(dirname "$mid")"
  head -c "$mid_bytes" /dev/urandom >"$mid.tmp"
  mv "$mid.tmp" "$mid"
fi

# Small files: sizes from a fixed Park-Miller sequence, contents cut from distinct places of the
# big file so a file landing under another's name shows.
if [ ! -f "$work/small-model.ok" ]; then
  say "writing 2,000 small files"
  rm -rf "$small"
  awk 'BEGIN { s = 20241215; for (i = 0; i < 2000; i++) { s = (s * 16807) % 2147483647;
        printf "d%02d f%02d.bin %d %d\n", int(i / 40), i % 40, 1024 + s % 64513, i } }' |
    while read -r dir name size i; do
      mkdir -p "$small/$dir"
      dd if="$big" of="$small/$dir/$name" iflag=skip_bytes,count_bytes bs=65536 status=none \
        skip=$(((i * 65536) % (bytes - 65536))) count="$size"
    done
  touch "$work/small-model.ok"
fi

# The wide repository: 500 directories of 40 empty files under one listing of 500 entries.
if [ ! -f "$work/wide-model.ok" ]; then
  say "writing the 20,500-entry repository"
  rm -rf "$wide"
  mkdir -p "$wide"
  (
    cd "$wide"
    for d in $(seq -f 'd%03g' 0 499); do
      mkdir "$d"
      (cd "$d" && touch $(seq -f 'f%02g' 0 39))
    done
  )
  touch "$work/wide-model.ok"
fi
seq -f 'd%03g' 0 499 | while read -r d; do seq -f "/$org/wide-model/$d/f%02g" 0 39; done >"$run/wide.expected"

# A million entries: 1,000 directories of 1,000 files, as listings only (no file is fetched).
million=$work/million-listings
if [ ! -f "$work/million.ok" ]; then
  say "writing the listings of a 10^6-entry repository"
  rm -rf "$million"
  mkdir -p "$million"
  awk -v dir="$million" -v org="$org" 'BEGIN {
    top = dir "/listing.json"
    printf "{\"files\":[" >top
    for (d = 0; d < 1000; d++) {
      name = sprintf("d%03d", d)
      printf "%s{\"name\":\"%s\",\"path\":\"/models/%s/million-model/%s\",\"type\":\"dir\",\"size\":0,\"mtime\":1700000000}",
        (d ? "," : ""), name, org, name >top
      system("mkdir -p " dir "/" name)
      sub_listing = dir "/" name "/listing.json"
      printf "{\"files\":[" >sub_listing
      for (f = 0; f < 1000; f++)
        printf "%s{\"name\":\"f%03d.bin\",\"path\":\"/%s/million-model/%s/f%03d.bin\",\"type\":\"file\",\"size\":%d,\"mtime\":1700000000}",
          (f ? "," : ""), f, org, name, f, 1000 + f >sub_listing
      printf "]}" >sub_listing
      close(sub_listing)
    }
    printf "]}" >top
    close(top)
  }'
  touch "$work/million.ok"
fi

. "$top/bench/latency.sh"
latency_inputs

certs=$work/all-certs
sh "$top/tools/testhub/make-test-certs.sh" "$certs" >/dev/null
ca=$certs/ca.pem
export=$work/all-export
rm -rf "$export"
"$testhub" --root "$root" --export "$export"
ln -s "$million" "$export/listings/$org/million-model"

# --- nginx ---------------------------------------------------------------------------------------
random_port() { echo $(($(od -An -N2 -tu2 /dev/urandom) % 20000 + 30000)); }

# Starts nginx on three random loopback ports in a row; sets port, tls_port and tls12_port.
start_nginx() {
  for _ in 1 2 3 4 5 6 7 8; do
    port=$(random_port)
    tls_port=$((port + 1))
    tls12_port=$((port + 2))
    sed -e "s|@PORT@|$port|g" -e "s|@TLS_PORT@|$tls_port|g" -e "s|@TLS12_PORT@|$tls12_port|g" -e "s|@EXPORT@|$export|g" \
      -e "s|@CERT@|$certs/localhost.pem|g" -e "s|@KEY@|$certs/localhost.key|g" -e "s|@TMP@|$run|g" \
      "$top/bench/nginx.conf.in" >"$run/nginx.conf"
    "$nginx" -e "$run/error.log" -p "$run" -c "$run/nginx.conf" &
    pid=$!
    i=0
    while [ $i -lt 100 ] && kill -0 "$pid" 2>/dev/null; do
      if curl -s -o /dev/null "http://127.0.0.1:$port/models/$org/bench-model" && kill -0 "$pid" 2>/dev/null; then
        pids="$pids $pid"
        return 0
      fi
      sleep 0.1
      i=$((i + 1))
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  die "nginx did not start: $(cat "$run/error.log" 2>/dev/null)"
}
start_nginx
base_http=http://127.0.0.1:$port
# A loopback port where nothing listens, for runs that stop at a refused connection.
dead_port=$(random_port)
while curl -s -o /dev/null "http://127.0.0.1:$dead_port/"; [ $? -ne 7 ]; do dead_port=$(random_port); done
# Protocols: http, https (TLS 1.2 and 1.3, as current servers) and tls12 (a server held to TLS 1.2).
base() {
  case $1 in
    http) echo "http://127.0.0.1:$port" ;;
    https) echo "https://127.0.0.1:$tls_port" ;;
    tls12) echo "https://127.0.0.1:$tls12_port" ;;
  esac
}

# --- measuring -----------------------------------------------------------------------------------
# sample KEY CHECK COMMAND...: one run of COMMAND under /usr/bin/time (stdout and stderr to files),
# then CHECK (a command) verifies what it wrote. Appends "KEY wall cpu rss status" to $samples.
sample() {
  key=$1 check=$2
  shift 2
  sync # the previous run's dirty pages are not this run's work
  if /usr/bin/time -f '%e %U %S %M' -o "$run/time" timeout "$limit" "$@" >"$run/stdout" 2>"$run/stderr"; then
    if $check; then status=ok; else status=WRONG-BYTES; fi
  else
    status="failed:$?"
    say "$key failed: $(tail -n 3 "$run/stderr")"
  fi
  set -- $(tail -n 1 "$run/time")
  printf '%s %s %s %s %s\n' "$key" "$1" "$(awk -v u="$2" -v s="$3" 'BEGIN { printf "%.2f", u + s }')" "$4" \
    "$status" >>"$samples"
}

# median KEY FIELD: the median of one field (2 wall, 3 CPU, 4 peak RSS) over KEY's samples.
median() {
  awk -v k="$1" -v f="$2" '$1 == k { print $f }' "$samples" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'
}
# outcome KEY: "ok" when every sample of KEY wrote the right bytes, else the first failure.
outcome() {
  awk -v k="$1" '$1 == k && $5 != "ok" && bad == "" { bad = $5 } $1 == k { n++ }
    END { if (n == 0) print "not run"; else if (bad == "") print "ok"; else print bad }' "$samples"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b != "-" && b > 0) printf "%.2f", a / b; else print "-" }'; }

# Checks, each a command with no arguments.
big_ok() { cmp -s "$out/big.bin" "$big"; }
small_ok() { diff -rq -x '*-index.cache' "$out/small" "$small" >/dev/null; }
# The paths in a cache file, in order.
cache_paths() { sed -n 's/^    "path": "\(.*\)",$/\1/p' "$1"/*-index.cache; }
walk_ok() { cache_paths "$out/wide" | cmp -s - "$run/wide.expected"; }
million_ok() { [ "$(cache_paths "$out/million" | wc -l)" -eq 1000000 ]; }
pages_ok() { diff -rq "$out/wide" "$export/listings/$org/wide-model" >/dev/null; }
mid_ok() { cmp -s "$out/mid.bin" "$mid"; }
always_ok() { true; }

fresh_out() {
  rm -rf "$out"
  mkdir -p "$out"
}

# --- 1, 2: one large file, fresh and 90% present ------------------------------------------------
large_round() { # PROTOCOL
  b=$(base "$1")
  fresh_out
  sample "large.$1.quillmoor" big_ok env SSL_CERT_FILE="$ca" "$quillmoor" --m "$b/models/$org/bench-model" --o "$out"
  fresh_out
  sample "large.$1.curl" big_ok curl -s --cacert "$ca" -o "$out/big.bin" "$b/$org/bench-model/big.bin?download=true"
  fresh_out
  sample "large.$1.wget" big_ok wget -q --ca-certificate="$ca" -O "$out/big.bin" "$b/$org/bench-model/big.bin?download=true"
  # The same run with proxy variables set, the host excluded by NO_PROXY: it still goes direct, and
  # the desktop's proxy settings are not read even where they exist. Tells their share apart.
  fresh_out
  sample "large-envproxy.$1.quillmoor" big_ok env SSL_CERT_FILE="$ca" HTTP_PROXY=http://127.0.0.1:9 \
    HTTPS_PROXY=http://127.0.0.1:9 NO_PROXY=127.0.0.1 "$quillmoor" --m "$b/models/$org/bench-model" --o "$out"
}

present=$((bytes / 10 * 9))
resume_round() { # PROTOCOL
  b=$(base "$1")
  fresh_out
  head -c "$present" "$big" >"$out/big.bin"
  sample "resume.$1.quillmoor" big_ok env SSL_CERT_FILE="$ca" "$quillmoor" --m "$b/models/$org/bench-model" --o "$out"
  fresh_out
  head -c "$present" "$big" >"$out/big.bin"
  sample "resume.$1.curl" big_ok curl -s --cacert "$ca" -C - -o "$out/big.bin" "$b/$org/bench-model/big.bin?download=true"
}

# --- 3: many small files ------------------------------------------------------------------------
# curl's share of the work: per file a HEAD and a GET with "Range: bytes=0-", each on its own
# connection (the server closes it), all from one process as quillmoor does them.
small_config() { # PROTOCOL
  b=$(base "$1")
  find "$small" -type f | sed "s|^$small/||" | sort | while read -r rel; do
    u="$b/$org/small-model/$rel?download=true"
    printf 'url = "%s"\nhead\nsilent\noutput = "/dev/null"\nheader = "Connection: close"\ncacert = "%s"\nnext\n' "$u" "$ca"
    printf 'url = "%s"\nrange = "0-"\nsilent\noutput = "%s"\ncreate-dirs\nheader = "Connection: close"\ncacert = "%s"\nnext\n' \
      "$u" "$out/small/$rel" "$ca"
  done | sed '$d' >"$run/small-$1.curlrc" # no empty group after the last "next"
}

small_round() { # PROTOCOL
  b=$(base "$1")
  fresh_out
  sample "small-nocache.$1.quillmoor" small_ok env SSL_CERT_FILE="$ca" "$quillmoor" --m "$b/models/$org/small-model" --o "$out/small"
  cache=$(ls "$out"/small/*-index.cache)
  mv "$cache" "$run/"
  fresh_out
  mkdir -p "$out/small"
  mv "$run/$(basename "$cache")" "$out/small/"
  sample "small.$1.quillmoor" small_ok env SSL_CERT_FILE="$ca" "$quillmoor" --m "$b/models/$org/small-model" --o "$out/small"
  fresh_out
  sample "small.$1.curl" small_ok curl -s -K "$run/small-$1.curlrc"
}

# --- 4: the listing walk ------------------------------------------------------------------------
walk_config() { # PROTOCOL
  b=$(base "$1")
  {
    printf 'url = "%s"\nsilent\noutput = "%s"\nheader = "Connection: close"\ncacert = "%s"\nnext\n' \
      "$b/models/$org/wide-model?json=true" "$out/wide/listing.json" "$ca"
    seq -f 'd%03g' 0 499 | while read -r d; do
      printf 'url = "%s"\nsilent\noutput = "%s"\ncreate-dirs\nheader = "Connection: close"\ncacert = "%s"\nnext\n' \
        "$b/models/$org/wide-model/$d?json=true" "$out/wide/$d/listing.json" "$ca"
    done
  } | sed '$d' >"$run/walk-$1.curlrc"
}

# A run as a user starts it, up to its first file: once that file's start line is read the pipe
# closes, and the run ends at its next line (SIGPIPE), having walked the listings and written the
# cache.
first_file='"$1" --m "$2" --o "$3" | head -n 1'
walk_round() { # PROTOCOL
  b=$(base "$1")
  fresh_out
  sample "walk.$1.quillmoor" walk_ok env SSL_CERT_FILE="$ca" sh -c "$first_file" first_file "$quillmoor" \
    "$b/models/$org/wide-model" "$out/wide"
  fresh_out
  mkdir -p "$out/wide"
  sample "walk.$1.curl" pages_ok curl -s -K "$run/walk-$1.curlrc"
}

# --- 5: the progress line -----------------------------------------------------------------------
# The same transfer, both under script (its relaying costs CPU too), with standard error on the
# pty and on /dev/null.
# The order alternates between rounds.
progress_round() { # ROUND
  u="$base_http/$org/bench-model/big.bin?download=true"
  for side in $(if [ $(($1 % 2)) = 1 ]; then echo pty none; else echo none pty; fi); do
    fresh_out
    if [ $side = pty ]; then
      sample "progress.http.quillmoor" big_ok script -qfec "'$transfer_bench' '$u' '$out'" "$run/typescript"
    else
      sample "progress.http.none" big_ok script -qfec "'$transfer_bench' '$u' '$out' 2>/dev/null" "$run/typescript"
    fi
  done
}

# Frames drawn by one 100 MiB transfer at full speed and under callgrind, and the instructions
# spent in the bar; the estimate scales the per-frame cost to the full-speed frame count.
progress_callgrind() {
  progress_share="-"
  command -v valgrind >/dev/null 2>&1 && command -v callgrind_annotate >/dev/null 2>&1 || return 0
  u="$base_http/$org/progress-model/mid.bin?download=true"
  fresh_out
  script -qfec "/usr/bin/time -f '%U %S' -o '$run/fast.time' '$transfer_bench' '$u' '$out'" "$run/fast.typescript" >/dev/null
  mid_ok || { progress_share=WRONG-BYTES; return 0; }
  read -r fast_user fast_sys <"$run/fast.time"
  fresh_out
  script -qfec "valgrind --tool=callgrind --log-file='$run/callgrind.log' --callgrind-out-file='$run/callgrind.out' '$transfer_bench' '$u' '$out'" \
    "$run/slow.typescript" >/dev/null
  mid_ok || { progress_share=WRONG-BYTES; return 0; }
  callgrind_annotate --inclusive=yes --threshold=100 "$run/callgrind.out" >"$run/callgrind.txt" 2>/dev/null
  # Frames are told apart by their "eta" field.
  fast_frames=$(grep -o 'eta' "$run/fast.typescript" | wc -l)
  slow_frames=$(grep -o 'eta' "$run/slow.typescript" | wc -l)
  progress_share=$(awk -v fast="$fast_frames" -v slow="$slow_frames" -v user="$fast_user" -v sys="$fast_sys" '
    function count(s) { gsub(",", "", s); return s + 0 }
    /PROGRAM TOTALS/ { total = count($1) }
    # Inclusive costs, once per function (the lines naming the binary); draw runs inside inc.
    /\[/ && /:quillmoor::progress::ProgressLine::(inc|set_prefix|set_style|finish_with_message)\(/ { bar += count($1) }
    /\[/ && /:quillmoor::progress::ProgressLine::draw\(/ { draw += count($1) }
    END {
      if (total == 0) { print "-"; exit }
      per_frame = slow > 0 ? draw / slow : 0
      full = bar - draw + fast * per_frame
      share = full / (total - bar + full)
      # Callgrind sees user space only; most CPU time of a transfer is spent in the kernel (socket
      # and file copies). The share of CPU time of the bar is its share of instructions scaled by
      # the user part of the CPU time of the run (at least one clock tick, the resolution of time).
      if (user < 0.01) user = 0.01
      printf "%.3f%% of CPU time (%.3f%% of user-space instructions; run %.2f s user + %.2f s sys; callgrind %.3f%%; %d frames at speed, %d under callgrind, %.0f Ir/frame)",
        100 * share * user / (user + sys), 100 * share, user, sys, 100 * bar / total, fast, slow, per_frame
    }' "$run/callgrind.txt")
}

# --- 6: start-up --------------------------------------------------------------------------------
# What every run pays before its first request: loading, binding and initialising the libraries.
# A sample starts the program version_runs times from one shell, so a run of a few milliseconds is
# timed far above the clock's resolution; the order alternates between rounds.
version_runs=100
version_ok() { [ "$(grep -c '^quillmoor ' "$run/stdout")" -eq "$version_runs" ]; }
curl_version_ok() { [ "$(grep -c '^curl ' "$run/stdout")" -eq "$version_runs" ]; }
starts='i=0; while [ $i -lt "$1" ]; do "$2" --version; i=$((i + 1)); done'
# A run that stops at its first request, refused: its start-up, the desktop proxy lookup included
# (on a machine without desktop settings there is none), before any network time.
refused_ok() { [ "$(grep -c '^获取文件列表失败: .*Connection refused$' "$run/stderr")" -eq "$version_runs" ]; }
refusals='i=0; while [ $i -lt "$1" ]; do "$2" --m "$3" --o "$4"; i=$((i + 1)); done'
version_round() { # ROUND
  for client in $(if [ $(($1 % 2)) = 1 ]; then echo quillmoor curl refused; else echo refused curl quillmoor; fi); do
    case $client in
      quillmoor) sample version.quillmoor version_ok sh -c "$starts" starts "$version_runs" "$quillmoor" ;;
      curl) sample version.curl curl_version_ok sh -c "$starts" starts "$version_runs" curl ;;
      refused)
        sample refused.quillmoor refused_ok sh -c "$refusals" refusals "$version_runs" "$quillmoor" \
          "http://127.0.0.1:$dead_port/models/$org/bench-model" "$out/refused"
        ;;
    esac
  done
}

# --- running -------------------------------------------------------------------------------------
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)
small_config http
small_config https
walk_config http
walk_config https
walk_config tls12
n=0
part loopback || n=$repeat
while [ "$n" -lt "$repeat" ]; do
  n=$((n + 1))
  say "round $n of $repeat"
  for p in http https; do
    large_round $p
    resume_round $p
    small_round $p
    walk_round $p
  done
  walk_round tls12
  fresh_out
  sample million.http.quillmoor million_ok sh -c "$first_file" first_file "$quillmoor" \
    "$base_http/models/$org/million-model" "$out/million"
  progress_round "$n"
  version_round "$n"
done
progress_share="-"
if part loopback; then
  say "progress line under callgrind"
  progress_callgrind
fi
part latency && latency_rounds
version_rss=$(/usr/bin/time -f '%M' "$quillmoor" --version 2>&1 >/dev/null | tail -n 1)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
elapsed=$(($(date +%s) - started))

# --- the table -----------------------------------------------------------------------------------
# row NAME PROTOCOL QM-KEY PEER-KEY PEER WALL-GOAL CPU-GOAL RSS-GOAL-KIB: one line of the table;
# a goal of "-" is not checked.
row() {
  name=$1 proto=$2 qk=$3 pk=$4 peer=$5 wall_goal=$6 cpu_goal=$7 rss_goal=$8
  qw=$(median "$qk" 2) pw=$(median "$pk" 2)
  qc=$(median "$qk" 3) pc=$(median "$pk" 3)
  qr=$(median "$qk" 4) pr=$(median "$pk" 4)
  wr=$(ratio "$qw" "$pw") cr=$(ratio "$qc" "$pc") rr=$(ratio "$qr" "$pr")
  goal= missed=
  if [ "$wall_goal" != - ]; then
    goal="${goal}wall ≤ $wall_goal; "
    awk -v r="$wr" -v g="$wall_goal" 'BEGIN { exit !(r != "-" && r <= g) }' || missed="${missed}wall "
  fi
  if [ "$cpu_goal" != - ]; then
    goal="${goal}CPU ≤ $cpu_goal; "
    awk -v r="$cr" -v g="$cpu_goal" 'BEGIN { exit !(r != "-" && r <= g) }' || missed="${missed}CPU "
  fi
  if [ "$rss_goal" != - ]; then
    goal="${goal}RSS < $((rss_goal / 1024)) MiB; "
    awk -v r="$qr" -v g="$rss_goal" 'BEGIN { exit !(r != "-" && r < g) }' || missed="${missed}RSS "
  fi
  goal=${goal%; }
  if [ -z "$goal" ]; then met="-"; goal="-"; elif [ -z "$missed" ]; then met=yes; else met="no (${missed% })"; fi
  copies="$(outcome "$qk") / $(outcome "$pk")"
  printf '| %s | %s | %s | %s | %s / %s | %s | %s / %s | %s | %s / %s | %s | %s | %s |\n' \
    "$name" "$proto" "$peer" "$wr" "$qw" "$pw" "$cr" "$qc" "$pc" "$rr" "$qr" "$pr" "$goal" "$met" "$copies"
}

table() {
  printf '| benchmark | protocol | peer | wall ratio | wall s (quillmoor / peer) | CPU ratio | CPU s (quillmoor / peer) | RSS ratio | peak RSS KiB (quillmoor / peer) | goal | met | copies (quillmoor / peer) |\n'
  printf '|---|---|---|---|---|---|---|---|---|---|---|---|\n'
  for p in http https; do
    if [ $p = http ]; then wg=0.7; else wg=0.85; fi
    row "large file ($size_mib MiB)" $p "large.$p.quillmoor" "large.$p.curl" curl $wg 0.6 8192
    row "large file ($size_mib MiB)" $p "large.$p.quillmoor" "large.$p.wget" wget - - 8192
    row "large file, desktop proxy settings unread" $p "large-envproxy.$p.quillmoor" "large.$p.curl" curl - - -
  done
  for p in http https; do row "resume (90% present)" $p "resume.$p.quillmoor" "resume.$p.curl" "curl -C -" 1.0 - -; done
  for p in http https; do
    if [ $p = http ]; then wg=1.0; else wg=0.7; fi
    row "2,000 small files, listing cached" $p "small.$p.quillmoor" "small.$p.curl" "curl HEAD + GET" $wg - -
    row "2,000 small files, listing walked" $p "small-nocache.$p.quillmoor" "small.$p.curl" "curl HEAD + GET" - - -
  done
  for p in http https tls12; do
    proto=$p
    [ $p = tls12 ] && proto="https, TLS 1.2 server"
    row "listing walk (501 pages)" "$proto" "walk.$p.quillmoor" "walk.$p.curl" "curl pages" 1.0 - -
  done
  row "start-up ($version_runs × --version)" - "version.quillmoor" "version.curl" "curl --version" 0.5 - -
  row "start-up of a run ($version_runs × refused connection)" http "refused.quillmoor" "version.quillmoor" \
    "quillmoor --version" - - -
  # Informational: 1% of this transfer's CPU is below the noise of a shared machine; the goal is
  # judged on the instruction share below.
  row "progress line on a pty ($size_mib MiB)" http "progress.http.quillmoor" "progress.http.none" "no terminal" - - -
}

report() {
  printf '# Benchmark results\n\n'
  printf '%s, %s cores, %s rounds (medians), %s s in all; load average %s before, %s after.\n' \
    "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(nproc)" "$repeat" "$elapsed" "$load_before" "$load_after"
  part loopback || {
    latency_report
    return 0
  }
  printf 'Server: nginx over loopback (https: TLS 1.2 and 1.3; "TLS 1.2 server": held to TLS 1.2), the test CA. '
  printf 'Copies written to %s. Ratios are quillmoor / peer; CPU is user + sys; peak RSS is the maximum resident set.\n\n' "$out"
  table
  met=$(printf '%s\n' "$progress_share" | awk '{ v = $1; sub("%", "", v) } v ~ /^[0-9.]+$/ { print (v + 0 < 1 ? "yes" : "no"); exit } { print "-"; exit }')
  printf '\n- Progress line at full speed (100 MiB, estimate from callgrind): %s; goal < 1%% of CPU: %s.\n' \
    "$progress_share" "$met"
  printf -- '- Peak RSS of `quillmoor --version` (libraries alone): %s KiB.\n' "$version_rss"
  printf -- '- A walk of 10^6 entries (1,000 listings of 1,000 files over HTTP, the cache written, up to the first file): %s s, peak RSS %s KiB (goal < 1 GiB); %s.\n' \
    "$(median million.http.quillmoor 2)" "$(median million.http.quillmoor 4)" "$(outcome million.http.quillmoor)"
  if part latency; then latency_report; fi
}

report >"$run/report.md"
cat "$run/report.md"
if [ "$results" != - ]; then
  cp "$run/report.md" "$results"
  say "written to $results"
fi
