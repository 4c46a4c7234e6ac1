#!/bin/bash
# Checks the Debian package without installing it: its file list, its stripped binaries beside a
# symbol package and that package's file list, that the binary taken out of it downloads the test
# hub's sample repository byte for byte and answers --version, and that it finds its desktop proxy
# helper where the package puts it. With OTHER.deb, the same package built from a clone in another
# directory: the two and their symbol packages must be byte-identical.
# usage: tools/check-package.sh BUILD_DIR PACKAGE.deb [OTHER.deb]   (BUILD_DIR holds tools/testhub/testhub)
set -euo pipefail
build=$1
deb=$2
other=${3:-}
hub="$build/tools/testhub/testhub"
work=$(mktemp -d)
# shellcheck source=testhub/serve.sh
. "$(dirname "$0")/testhub/serve.sh"
trap serve_cleanup EXIT INT TERM
fail() {
  echo "check-package: $*" >&2
  exit 1
}

# The files and only these; directories aside.
got=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)
want='./usr/bin/quillmoor
./usr/lib/quillmoor/desktop-proxy
./usr/share/bash-completion/completions/quillmoor
./usr/share/doc/quillmoor/changelog.gz
./usr/share/doc/quillmoor/copyright
./usr/share/doc/quillmoor/user-guide.md.gz
./usr/share/fish/vendor_completions.d/quillmoor.fish
./usr/share/man/man1/quillmoor.1.gz
./usr/share/zsh/vendor-completions/_quillmoor'
[ "$got" = "$want" ] || fail "package files:"$'\n'"$got"$'\n'"wanted:"$'\n'"$want"
# Depends by name: computed from the binaries, and ICU, which the program opens at run time. GIO,
# opened by the helper only for the desktop's proxy settings, is recommended: a binary linked
# against it would show here.
depends=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | awk 'NF { print $1 }' | LC_ALL=C sort | tr '\n' ' ')
want_depends='libboost-json1.81.0 libc6 libgcc-s1 libicu72 libssl3 libstdc++6 '
[ "$depends" = "$want_depends" ] || fail "Depends names: $depends; wanted: $want_depends"
recommends=$(dpkg-deb --field "$deb" Recommends)
[ "$recommends" = "ca-certificates, libglib2.0-0" ] || fail "Recommends: $recommends"

# The symbol package beside a package.
symbols_of() {
  local symbols=${1%.deb}.ddeb
  printf '%s\n' "${symbols/quillmoor_/quillmoor-dbgsym_}"
}
ddeb=$(symbols_of "$deb")
[ -f "$ddeb" ] || fail "no symbol file $ddeb beside the package"
if [ -n "$other" ]; then
  cmp -s "$deb" "$other" || fail "$deb and $other differ: the build is not reproducible"
  cmp -s "$ddeb" "$(symbols_of "$other")" || fail "$ddeb and $(symbols_of "$other") differ: the build is not reproducible"
fi
# The symbols of the two binaries, and its documents through the package it is for.
got=$(dpkg-deb --contents "$ddeb" | awk '$1 !~ /^d/ { print $6 ($7 == "->" ? " -> " $8 : "") }' |
  sed -E 's|/[0-9a-f]{2}/[0-9a-f]{38}\.debug$|/XX/BUILD-ID.debug|' | LC_ALL=C sort)
want='./usr/lib/debug/.build-id/XX/BUILD-ID.debug
./usr/lib/debug/.build-id/XX/BUILD-ID.debug
./usr/share/doc/quillmoor-dbgsym -> quillmoor'
[ "$got" = "$want" ] ||
  fail "symbol package files:"$'\n'"$got"$'\n'"wanted:"$'\n'"$want"

dpkg-deb -x "$deb" "$work/root"
prog="$work/root/usr/bin/quillmoor"
file "$prog" | grep -q ', stripped' || fail "the packaged binary is not stripped"
file "$work/root/usr/lib/quillmoor/desktop-proxy" | grep -q ', stripped' || fail "the packaged helper is not stripped"
version=$("$prog" --version)
[ "$version" = "quillmoor $(dpkg-deb --field "$deb" Version)" ] || fail "--version says: $version"

"$hub" --make-sample "$work/sample" >/dev/null
start_hub "$hub" --root "$work/sample" --port 0
[ -n "$port" ] || fail "the test hub did not start: $(cat "$work/hub.out")"

# A save directory with Chinese letters: the start lines quote it, which takes ICU, opened at run
# time; without it the letters would come out as escapes.
out="$work/下载"
"$prog" --m "http://127.0.0.1:$port/models/demo-org/demo-model" --o "$out" >"$work/run.out" ||
  fail "the download failed: $(cat "$work/run.out")"
if grep -q '^"' "$work/run.out"; then fail "files failed: $(cat "$work/run.out")"; fi
grep -qF "开始下载文件： \"$out/README.md\"" "$work/run.out" ||
  fail "the save directory is not shown as it is: $(head -n 1 "$work/run.out")"

# Local names keep the address's percent-escapes; decoded, each must be a sample file with the
# same bytes, and every sample file must have come.
sample="$work/sample/demo-org/demo-model"
count=0
while IFS= read -r -d '' local; do
  name=${local#"$out/"}
  [[ $name == *-index.cache ]] && continue
  decoded=$(printf '%b' "${name//%/\\x}")
  cmp -s "$local" "$sample/$decoded" || fail "$name differs from the sample's $decoded"
  count=$((count + 1))
done < <(find "$out" -type f -print0)
expected=$(find "$sample" -type f ! -name '.*' | wc -l)
[ "$count" = "$expected" ] || fail "$count files downloaded, the sample has $expected"
# The desktop's settings name a proxy where nothing listens: the listing request goes there, which
# only the helper, found beside the packaged binary, can have told it.
if [ -f /usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml ]; then
  mkdir -p "$work/config/glib-2.0/settings"
  printf "[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='127.0.0.1'\nport=1\n" \
    >"$work/config/glib-2.0/settings/keyfile"
  said=$(env -i HOME="$work" XDG_CONFIG_HOME="$work/config" GSETTINGS_BACKEND=keyfile \
    "$prog" --m "http://127.0.0.1:$port/models/demo-org/demo-model" --o "$work/proxied" 2>&1 || true)
  case $said in
    *"via proxy http://127.0.0.1:1: cannot connect to the proxy"*) ;;
    *) fail "the packaged binary did not use the desktop proxy settings: $said" ;;
  esac
fi
echo "check-package: $deb: contents, symbols, --version, a $count-file download and the desktop proxy helper as expected${other:+; byte-identical to $other and its symbols}"
