#!/bin/sh
# Runs a test script in the shell it is written for, without the user's start-up files, or skips
# it (status 77) when that shell is not installed.
# usage: in_shell.sh zsh|fish SCRIPT ARGS...
shell=$1
shift
if ! command -v "$shell" >/dev/null 2>&1; then
  echo "skipped: $shell is not installed (apt-get install $shell; ./run test installs it)"
  exit 77
fi
case $shell in
  zsh) exec zsh -f "$@" ;;
  fish) exec fish --no-config "$@" ;;
esac
echo "in_shell.sh: no such shell: $shell" >&2
exit 2
