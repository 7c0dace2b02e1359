# bash completion for tthkit                                  -*- shell-script -*-

_tthkit()
{
    local cur prev words cword split
    _init_completion -s || return

    # An optional argument is the option's only after '=' ("--leaves dc"
    # hashes a file named dc): values only there.
    if $split; then
        case $prev in
            --leaves)
                COMPREPLY=($(compgen -W 'dc raw 1K 4K 16K 64K 256K 1M' -- "$cur"))
                return
                ;;
            --cache)
                _filedir
                return
                ;;
        esac
    fi

    case $prev in
        --special)
            COMPREPLY=($(compgen -W 'warn skip fail' -- "$cur"))
            return
            ;;
        --readers)
            COMPREPLY=($(compgen -W 'auto 1 2 4 8' -- "$cur"))
            return
            ;;
        -j | --threads | --max-depth)
            COMPREPLY=($(compgen -W '0 1 2 4 8 16' -- "$cur"))
            return
            ;;
        --exclude | --shard)
            return
            ;;
        --unlisted | --repair-from)
            _filedir -d
            return
            ;;
        -o | --output | --update | --files0-from)
            _filedir
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        local help optional i
        help=$(LC_ALL=C "$(dequote "$1")" --help 2>&1)
        # --help shows an optional argument as --NAME[=...]: offered as
        # --NAME=, which takes the value in the same word.
        optional=" $(command sed -n 's/^ *\(-[^ ]*, \)\{0,1\}\(--[a-z0-9-]*\)\[=.*/\2/p' <<<"$help" | tr '\n' ' ')"
        COMPREPLY=($(compgen -W '$(_parse_help - <<<"$help")' -- "$cur"))
        for i in "${!COMPREPLY[@]}"; do
            [[ $optional == *" ${COMPREPLY[i]} "* ]] && COMPREPLY[i]+==
        done
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    _filedir
} &&
    complete -F _tthkit tthkit

# ex: filetype=sh
