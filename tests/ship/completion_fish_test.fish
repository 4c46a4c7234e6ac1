#!/usr/bin/env fish
# Loads the fish completion as fish finds it once installed and checks the candidates it offers
# for a table of command lines.
# usage: fish --no-config completion_fish_test.fish COMPLETION_DIR   (the directory holding quillmoor.fish)
set -l dir (realpath $argv[1]); or exit 1
# Only this directory: an installed copy elsewhere must not stand in for the one under test.
set -g fish_complete_path $dir

set -l work (mktemp -d)
set -l tree $work/tree
mkdir -p $tree/models/sub "$tree/my dir" $tree/mine $work/bin
touch $tree/mirror.txt
# fish loads a command's completions only for a command it finds.
printf '#!/bin/sh\n' >$work/bin/quillmoor
chmod +x $work/bin/quillmoor
set -gx PATH $work/bin $PATH
cd $tree

set -l failed 0
# line # candidates (sorted, "|"-separated; empty for none). fish offers options once a word starts
# with "-", and gives directories with their "/".
set -l cases \
    'quillmoor #' \
    'quillmoor --#--help|--m|--o|--v|--version' \
    'quillmoor --m#--m' \
    'quillmoor --v#--v|--version' \
    'quillmoor -#--help|--m|--o|--v|--version|-V|-h' \
    'quillmoor --h#--help' \
    'quillmoor --m URL -#--help|--o|--v|--version|-V|-h' \
    'quillmoor --m URL --o models --#--help|--v|--version' \
    'quillmoor --o models --m #' \
    'quillmoor --m=URL --v -#--help|--o|--version|-V|-h' \
    'quillmoor --m #' \
    'quillmoor --m http#' \
    'quillmoor --o #mine/|models/|my dir/' \
    'quillmoor --o m#mine/|models/|my dir/' \
    'quillmoor --o my#my dir/' \
    'quillmoor --o models/#models/sub/' \
    'quillmoor --o mir#' \
    'quillmoor --o=#--o=mine/|--o=models/|--o=my dir/' \
    'quillmoor --o=mo#--o=models/' \
    'quillmoor --m URL --o=my -#--help|--v|--version|-V|-h' \
    'quillmoor --help -#' \
    'quillmoor -V -#'
for case in $cases
    set -l parts (string split '#' -- $case)
    set -l got (complete -C $parts[1] | string replace -r '\t.*' '' | env LC_ALL=C sort | string join '|')
    if test "$got" != "$parts[2]"
        printf 'FAIL: "%s": got "%s", want "%s"\n' $parts[1] "$got" $parts[2]
        set failed 1
    end
end
cd /
rm -rf $work

test $failed = 0; or exit 1
echo "fish completion: all cases passed"
