#!/bin/sh
# Renders the manual page as man does on a UTF-8 terminal, with every groff warning on: any
# message fails. The page's version must be the program's.
# usage: man_page_test.sh PAGE VERSION
set -u
page=$1
version=$2
messages=$(LC_ALL=C.UTF-8 groff -man -ww -z -k -Tutf8 "$page" 2>&1) || {
  printf '%s\n' "$messages"
  exit 1
}
if [ -n "$messages" ]; then
  printf '%s\n' "$messages"
  exit 1
fi
if ! grep -q "^\.TH QUILLMOOR 1 \".*\" \"quillmoor $version\" " "$page"; then
  echo "$page: the .TH line does not name quillmoor $version"
  exit 1
fi
echo "manual page: no warnings"
