# fish completion for quillmoor
# Offers each option until it is on the line (the program refuses one given twice) and
# directories for the save directory; the model address is left to the user. Help and version
# stop the program, so nothing follows them.

# True when a word before the one being completed is one of the options given, "--o=DIR" counting
# as "--o".
function __quillmoor_on_line
    for word in (commandline -opc)[2..-1]
        for option in $argv
            test "$word" = $option; and return 0
            string match -q -- "$option=*" $word; and return 0
        end
    end
    return 1
end

# True while the options given may be offered: neither they nor help or version are on the line.
function __quillmoor_may_offer
    not __quillmoor_on_line -h --help -V --version $argv
end

# True when the word being completed is the value of the option given: the word after it, or what
# follows its "=".
function __quillmoor_value_of --argument-names option
    test (commandline -opc)[-1] = $option; or string match -q -- "$option=*" (commandline -ct)
end

# The directories below what has been typed of the save directory, "--o=" left out.
function __quillmoor_directories
    __fish_complete_directories (commandline -ct | string replace -r -- '^--o=' '') ''
end

complete -c quillmoor -f
complete -c quillmoor -l m -x -n '__quillmoor_may_offer --m' -d "the address of the repository's page on the hub"
complete -c quillmoor -l o -x -n '__quillmoor_may_offer --o; or __quillmoor_value_of --o' -a '(__quillmoor_directories)' \
    -d 'the save directory'
complete -c quillmoor -l v -n '__quillmoor_may_offer --v' -d 'accepted, no effect'
complete -c quillmoor -s h -l help -n '__quillmoor_may_offer' -d 'print the help screen and exit'
complete -c quillmoor -s V -l version -n '__quillmoor_may_offer' -d 'print the version and exit'
