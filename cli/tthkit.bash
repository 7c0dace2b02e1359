# bash completion for tthkit                                  -*- shell-script -*-

_tthkit()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --leaves)
            COMPREPLY=($(compgen -W 'dc raw 1K 4K 16K 64K 256K 1M' -- "$cur"))
            return
            ;;
        --special)
            COMPREPLY=($(compgen -W 'warn skip fail' -- "$cur"))
            return
            ;;
        -j | --threads | --max-depth)
            COMPREPLY=($(compgen -W '0 1 2 4 8 16' -- "$cur"))
            return
            ;;
        --exclude)
            return
            ;;
        --unlisted)
            _filedir -d
            return
            ;;
        -o | --output | --update | --files0-from | --cache)
            _filedir
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '$(_parse_help "$1")' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    _filedir
} &&
    complete -F _tthkit tthkit

# ex: filetype=sh
