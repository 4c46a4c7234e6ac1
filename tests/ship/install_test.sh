#!/bin/sh
# Installs the build into a scratch prefix and checks that exactly the user's files land there:
# no tests, test hub or benchmark drivers; the compressed manual page is the current one.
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
./share/bash-completion/completions/quillmoor
./share/doc/quillmoor/LICENSE
./share/doc/quillmoor/README.md
./share/man/man1/quillmoor.1.gz'
if [ "$got" != "$want" ]; then
  printf 'installed files:\n%s\nwanted:\n%s\n' "$got" "$want"
  failed=1
fi
if ! gzip -dc "$stage/share/man/man1/quillmoor.1.gz" | cmp -s - "$source/doc/quillmoor.1"; then
  echo "the installed manual page is not doc/quillmoor.1"
  failed=1
fi
if ! cmp -s "$stage/share/bash-completion/completions/quillmoor" "$source/completion/quillmoor.bash"; then
  echo "the installed completion is not completion/quillmoor.bash"
  failed=1
fi
[ -x "$stage/bin/quillmoor" ] || { echo "bin/quillmoor is not executable"; failed=1; }
[ "$failed" = 0 ] && echo "install layout: as expected"
exit "$failed"
