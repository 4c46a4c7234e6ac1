#!/bin/sh
# Installs the build into a scratch prefix and checks that exactly the user's files land there:
# no tests, test hub or benchmark drivers; each document and completion is the current one; and
# the installed program finds its desktop proxy helper where it was installed.
# usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -u
cmake=$1
build=$2
source=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

"$cmake" --install "$build" --prefix "$stage" >"$stage.log" 2>&1 || {
  cat "$stage.log"
  rm -f "$stage.log"
  exit 1
}
rm -f "$stage.log"

failed=0
got=$(cd "$stage" && find . ! -type d | LC_ALL=C sort)
want='./bin/quillmoor
./lib/quillmoor/desktop-proxy
./share/bash-completion/completions/quillmoor
./share/doc/quillmoor/LICENSE
./share/doc/quillmoor/user-guide.md.gz
./share/fish/vendor_completions.d/quillmoor.fish
./share/man/man1/quillmoor.1.gz
./share/zsh/site-functions/_quillmoor'
if [ "$got" != "$want" ]; then
  printf 'installed files:\n%s\nwanted:\n%s\n' "$got" "$want"
  failed=1
fi
# installed file | its source in the checkout (gzip: compressed on the way)
while read -r installed from gzip; do
  if [ -n "$gzip" ]; then
    gzip -dc "$stage/$installed" 2>/dev/null | cmp -s - "$source/$from"
  else
    cmp -s "$stage/$installed" "$source/$from"
  fi || {
    echo "the installed $installed is not $from"
    failed=1
  }
done <<'FILES'
share/man/man1/quillmoor.1.gz doc/quillmoor.1 gzip
share/doc/quillmoor/user-guide.md.gz doc/user-guide.md gzip
share/bash-completion/completions/quillmoor completion/quillmoor.bash
share/fish/vendor_completions.d/quillmoor.fish completion/quillmoor.fish
share/zsh/site-functions/_quillmoor completion/_quillmoor
FILES
[ -x "$stage/bin/quillmoor" ] || { echo "bin/quillmoor is not executable"; failed=1; }
[ -x "$stage/lib/quillmoor/desktop-proxy" ] || { echo "lib/quillmoor/desktop-proxy is not executable"; failed=1; }

# The desktop's settings name a proxy where nothing listens: the listing request goes there, which
# only the helper, started from the installed tree, can have told the program.
if [ -f /usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml ]; then
  mkdir -p "$stage/config/glib-2.0/settings"
  printf "[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='127.0.0.1'\nport=1\n" \
    >"$stage/config/glib-2.0/settings/keyfile"
  said=$(env -i HOME="$stage" XDG_CONFIG_HOME="$stage/config" GSETTINGS_BACKEND=keyfile \
    "$stage/bin/quillmoor" --m http://127.0.0.1:9/models/a/b --o "$stage/save" 2>&1)
  case $said in
    *"via proxy http://127.0.0.1:1: cannot connect to the proxy"*) ;;
    *)
      printf 'the installed program did not use the desktop proxy settings:\n%s\n' "$said"
      failed=1
      ;;
  esac
fi
[ "$failed" = 0 ] && echo "install layout: as expected"
exit "$failed"
