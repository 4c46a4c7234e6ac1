#!/bin/sh
# Transfer benchmark: one file (1 GiB by default) served by nginx (sendfile) over loopback HTTP and
# HTTPS, fetched by download_file (through tests/download/transfer_bench), `curl -s -o` and
# `wget -q -O`. Every copy is compared with the original. Prints a Markdown table.
#
#   bench/transfer.sh
#
# Environment: QUILLMOOR_BUILD_DIR (build tree holding tools/testhub/testhub and
# tests/download/transfer_bench, default build), BENCH_DIR (scratch, default
# ${TMPDIR:-/tmp}/quillmoor-bench, shared with large-file.sh; the big file is kept for reruns),
# BENCH_SIZE_MIB (default 1024), BENCH_REPEAT (runs per row, default 1). Installs nothing.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMOOR_BUILD_DIR:-build}
case $build in /*) ;; *) build=$top/$build ;; esac
testhub=$build/tools/testhub/testhub
driver=$build/tests/download/transfer_bench
work=${BENCH_DIR:-${TMPDIR:-/tmp}/quillmoor-bench}
size_mib=${BENCH_SIZE_MIB:-1024}
repeat=${BENCH_REPEAT:-1}
limit=300 # seconds one transfer may take before it counts as failed
model=bench-org/bench-model

die() {
  printf 'transfer: %s\n' "$*" >&2
  exit 1
}

nginx=$(command -v nginx 2>/dev/null || true)
[ -z "$nginx" ] && [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx
[ -n "$nginx" ] || die "nginx not found (./run deps installs nginx-light)"
[ -x /usr/bin/time ] || die "/usr/bin/time not found"
for tool in curl wget timeout cmp; do command -v $tool >/dev/null 2>&1 || die "$tool not found"; done
[ -x "$testhub" ] || die "testhub not built: $testhub"
[ -x "$driver" ] || die "transfer_bench not built: $driver"

mkdir -p "$work"
run=$work/transfer-run
out=$work/transfer-out
pids=
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run" "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

big=$work/root/$model/big.bin
bytes=$((size_mib * 1048576))
if [ ! -f "$big" ] || [ "$(stat -c %s "$big")" -ne "$bytes" ]; then
  mkdir -p "$(dirname "$big")"
  printf 'transfer: writing a %s MiB file\n' "$size_mib" >&2
  head -c "$bytes" /dev/urandom >"$big.tmp"
  mv "$big.tmp" "$big"
fi
sh "$top/tools/testhub/make-test-certs.sh" "$work/transfer-certs"
rm -rf "$work/transfer-export"
"$testhub" --root "$work/root" --export "$work/transfer-export"
rm -rf "$run"
mkdir -p "$run"

random_port() { echo $(($(od -An -N2 -tu2 /dev/urandom) % 20000 + 30000)); }

# Starts nginx on a random free pair of loopback ports; sets port and tls_port.
start_nginx() {
  for _ in 1 2 3 4 5 6 7 8; do
    port=$(random_port)
    tls_port=$((port + 1))
    sed -e "s|@PORT@|$port|g" -e "s|@TLS_PORT@|$tls_port|g" -e "s|@TLS12_PORT@|$((port + 2))|g" -e "s|@EXPORT@|$work/transfer-export|g" \
      -e "s|@CERT@|$work/transfer-certs/localhost.pem|g" -e "s|@KEY@|$work/transfer-certs/localhost.key|g" -e "s|@TMP@|$run|g" \
      "$top/bench/nginx.conf.in" >"$run/nginx.conf"
    "$nginx" -e "$run/error.log" -p "$run" -c "$run/nginx.conf" &
    pid=$!
    i=0
    while [ $i -lt 100 ] && kill -0 "$pid" 2>/dev/null; do
      if curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$port/models/$model" && kill -0 "$pid" 2>/dev/null; then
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

# measure CLIENT PROTOCOL COMMAND...: runs COMMAND (which writes $out/big.bin) under /usr/bin/time,
# checks the copy byte for byte, prints one table row.
measure() {
  client=$1 protocol=$2
  shift 2
  rm -rf "$out"
  mkdir -p "$out"
  if /usr/bin/time -f '%e %U %S %M' -o "$run/time" timeout "$limit" "$@" >"$run/stdout" 2>"$run/stderr"; then
    if cmp -s "$out/big.bin" "$big"; then result=ok; else result="WRONG BYTES"; fi
  else
    result="failed ($?)"
  fi
  set -- $(tail -n 1 "$run/time")
  rate=$(awk -v mib="$size_mib" -v s="$1" 'BEGIN { if (s > 0) printf "%.0f", mib / s; else print "-" }')
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$client" "$protocol" "$1" "$2" "$3" "$4" "$rate" "$result"
}

no_proxy_env="env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u ALL_PROXY -u all_proxy"
rows() { # PROTOCOL URL
  measure download_file "$1" $no_proxy_env SSL_CERT_FILE="$work/transfer-certs/ca.pem" "$driver" "$2" "$out"
  measure curl "$1" curl -s --noproxy '*' --cacert "$work/transfer-certs/ca.pem" -o "$out/big.bin" "$2"
  measure wget "$1" $no_proxy_env wget -q --no-proxy --ca-certificate="$work/transfer-certs/ca.pem" -O "$out/big.bin" "$2"
}

printf '\n%s MiB file from nginx over loopback, %s cores\n\n' "$size_mib" "$(nproc)"
printf '| client | protocol | wall s | user s | sys s | max RSS KiB | MiB/s | bytes |\n'
printf '|---|---|---|---|---|---|---|---|\n'
file=$model/big.bin
n=0
while [ $n -lt "$repeat" ]; do
  rows http "http://127.0.0.1:$port/$file?download=true"
  rows https "https://localhost:$tls_port/$file?download=true"
  n=$((n + 1))
done
