#!/bin/sh
# Large-file benchmark: one file (1 GiB by default) over loopback HTTP and HTTPS, served by nginx
# (sendfile, from a testhub export) and by testhub itself, fetched by curl and, when QUILLMOOR names
# its binary, by quillmoor. Every copy is compared with the original. Prints a Markdown table.
#
#   bench/large-file.sh                         curl only
#   QUILLMOOR=build/quillmoor bench/large-file.sh
#
# Environment: QUILLMOOR_BUILD_DIR (build tree holding tools/testhub/testhub, default build),
# BENCH_DIR (scratch, default ${TMPDIR:-/tmp}/quillmoor-bench; the big file is kept there for
# reruns), BENCH_SIZE_MIB (default 1024). Installs nothing: nginx comes from ./run deps.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMOOR_BUILD_DIR:-build}
case $build in /*) ;; *) build=$top/$build ;; esac
testhub=$build/tools/testhub/testhub
work=${BENCH_DIR:-${TMPDIR:-/tmp}/quillmoor-bench}
size_mib=${BENCH_SIZE_MIB:-1024}
limit=300 # seconds one transfer may take before it counts as failed
model=bench-org/bench-model

die() {
  printf 'large-file: %s\n' "$*" >&2
  exit 1
}

nginx=$(command -v nginx 2>/dev/null || true)
[ -z "$nginx" ] && [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx
[ -n "$nginx" ] || die "nginx not found (./run deps installs nginx-light)"
[ -x /usr/bin/time ] || die "/usr/bin/time not found"
command -v curl >/dev/null 2>&1 || die "curl not found"
command -v timeout >/dev/null 2>&1 || die "timeout not found"
[ -x "$testhub" ] || die "testhub not built: $testhub"
case ${QUILLMOOR:-} in '' | /*) ;; *) QUILLMOOR=$(pwd)/$QUILLMOOR ;; esac

mkdir -p "$work"
run=$work/run
out=$work/out
pids=
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run" "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- inputs -------------------------------------------------------------------------------
big=$work/root/$model/big.bin
bytes=$((size_mib * 1048576))
if [ ! -f "$big" ] || [ "$(stat -c %s "$big")" -ne "$bytes" ]; then
  mkdir -p "$(dirname "$big")"
  printf 'large-file: writing a %s MiB file\n' "$size_mib" >&2
  head -c "$bytes" /dev/urandom >"$big.tmp"
  mv "$big.tmp" "$big"
fi
sh "$top/tools/testhub/make-test-certs.sh" "$work/certs"
rm -rf "$work/export"
"$testhub" --root "$work/root" --export "$work/export"
rm -rf "$run"
mkdir -p "$run"

# --- servers ------------------------------------------------------------------------------
random_port() { echo $(($(od -An -N2 -tu2 /dev/urandom) % 20000 + 30000)); }

# Starts nginx on a random free pair of loopback ports; sets nginx_port and nginx_tls_port.
start_nginx() {
  for _ in 1 2 3 4 5 6 7 8; do
    nginx_port=$(random_port)
    nginx_tls_port=$((nginx_port + 1))
    sed -e "s|@PORT@|$nginx_port|g" -e "s|@TLS_PORT@|$nginx_tls_port|g" -e "s|@TLS12_PORT@|$((nginx_port + 2))|g" -e "s|@EXPORT@|$work/export|g" \
      -e "s|@CERT@|$work/certs/localhost.pem|g" -e "s|@KEY@|$work/certs/localhost.key|g" -e "s|@TMP@|$run|g" \
      "$top/bench/nginx.conf.in" >"$run/nginx.conf"
    "$nginx" -e "$run/error.log" -p "$run" -c "$run/nginx.conf" &
    pid=$!
    i=0
    while [ $i -lt 100 ] && kill -0 "$pid" 2>/dev/null; do
      if curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$nginx_port/models/$model" && kill -0 "$pid" 2>/dev/null; then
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

# Starts testhub with the given options; sets hub_port. Not run in a subshell, so the trap
# learns its pid.
start_testhub() {
  name=$1
  shift
  "$testhub" --root "$work/root" "$@" >"$run/$name.out" &
  pids="$pids $!"
  i=0
  while [ $i -lt 100 ]; do
    hub_port=$(sed -n 's/^listening on //p' "$run/$name.out")
    [ -n "$hub_port" ] && return 0
    sleep 0.1
    i=$((i + 1))
  done
  die "testhub did not start"
}

start_nginx
start_testhub hub-tls --tls "$work/certs/localhost.pem" "$work/certs/localhost.key"
hub_tls_port=$hub_port
start_testhub hub

# --- measuring ----------------------------------------------------------------------------
# measure CLIENT SERVER PROTOCOL FILE COMMAND...: runs COMMAND under /usr/bin/time, checks that
# FILE is a byte-exact copy, prints one table row.
measure() {
  client=$1 server=$2 protocol=$3 copy=$4
  shift 4
  rm -rf "$out"
  mkdir -p "$out"
  if /usr/bin/time -f '%e %U %S %M' -o "$run/time" timeout "$limit" "$@" >"$run/stdout" 2>"$run/stderr"; then
    if cmp -s "$copy" "$big"; then result=ok; else result="WRONG BYTES"; fi
  else
    result="failed ($?)"
  fi
  set -- $(tail -n 1 "$run/time")
  rate=$(awk -v mib="$size_mib" -v s="$1" 'BEGIN { if (s > 0) printf "%.0f", mib / s; else print "-" }')
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$client" "$server" "$protocol" "$1" "$2" "$3" "$4" \
    "$rate" "$result"
}

curl_row() { # SERVER PROTOCOL URL
  measure curl "$1" "$2" "$out/big.bin" curl -s --noproxy '*' --cacert "$work/certs/ca.pem" -o "$out/big.bin" "$3"
}

# >>> quillmoor hook: runs our program on the model page when QUILLMOOR names its binary.
quillmoor_row() { # SERVER PROTOCOL MODEL-URL
  [ -n "${QUILLMOOR:-}" ] || return 0
  measure quillmoor "$1" "$2" "$out/big.bin" \
    env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u ALL_PROXY -u all_proxy \
    SSL_CERT_FILE="$work/certs/ca.pem" "$QUILLMOOR" --m "$3" --o "$out"
}
# <<< quillmoor hook

printf '\n%s MiB file over loopback, %s cores\n\n' "$size_mib" "$(nproc)"
printf '| client | server | protocol | wall s | user s | sys s | max RSS KiB | MiB/s | bytes |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
file=$model/big.bin
curl_row nginx http "http://127.0.0.1:$nginx_port/$file?download=true"
curl_row nginx https "https://localhost:$nginx_tls_port/$file?download=true"
curl_row testhub http "http://127.0.0.1:$hub_port/$file?download=true"
curl_row testhub https "https://localhost:$hub_tls_port/$file?download=true"
quillmoor_row nginx http "http://127.0.0.1:$nginx_port/models/$model"
quillmoor_row nginx https "https://localhost:$nginx_tls_port/models/$model"
