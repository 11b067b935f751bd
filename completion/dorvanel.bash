# bash completion for dorvanel: its options, the values they take where
# those are fixed, and the files each kind of input is: demos (.dem, .dm2),
# compressed demos (.dem.gz, .dm2.gz), zip and dz archives, or with --build the
# listings (.txt) that --dump prints. Folders are offered on the way to them.

_dorvanel() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local IFS=$'\n'
    local options="-t -s -o -i -j --json --no-progress --dump --build --levels --join --from --to --help --version"
    case $prev in
    -o)
        # The output folder.
        COMPREPLY=($(compgen -d -- "$cur"))
        compopt -o filenames 2>/dev/null
        return
        ;;
    -j)
        # How many inputs at once: up to the cores of this machine.
        local cores
        cores=$(nproc 2>/dev/null || echo 4)
        COMPREPLY=($(IFS=$' \t\n' compgen -W "$(seq 1 "$cores")" -- "$cur"))
        return
        ;;
    --join)
        _dorvanel_files '@(dem|dm2)'
        return
        ;;
    --levels | --from | --to)
        # A list of levels or a time: nothing to offer.
        COMPREPLY=()
        return
        ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(IFS=$' \t\n' compgen -W "$options" -- "$cur"))
        return
    fi
    local word
    for word in "${words[@]:1:cword-1}"; do
        if [[ $word == --build ]]; then
            _dorvanel_files 'txt'
            return
        fi
    done
    _dorvanel_files '@(dem|dm2|dem.gz|dm2.gz|zip|dz)'
}

# _dorvanel_files <extensions>: the folders and the files whose names end in
# one of <extensions> (an extglob pattern), in any case.
_dorvanel_files() {
    local IFS=$'\n' restore
    restore=$(shopt -p nocaseglob nocasematch extglob)
    shopt -s nocaseglob nocasematch extglob
    COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X "!*.$1" -- "$cur"))
    eval "$restore"
    # Folders go on with a slash, as for any other command.
    compopt -o filenames 2>/dev/null
}

complete -F _dorvanel dorvanel
