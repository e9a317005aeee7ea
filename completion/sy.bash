# bash completion for sy: the commands for a bare first word; after a
# command, its options once a dash is typed, each only while not yet given.
_sy() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local options option word index given words=""
    if [ "$COMP_CWORD" -eq 1 ]; then
        case $current in
            -*) words="-h --help" ;;
            *) words="improve lose break list predefined" ;;
        esac
    else
        case ${COMP_WORDS[1]} in
            break) options="--minutes -h|--help" ;;
            improve | lose | list | predefined) options="-h|--help" ;;
            *) return 0 ;;
        esac
        [ "${COMP_WORDS[COMP_CWORD - 1]}" = --minutes ] && return 0
        case $current in -*) ;; *) return 0 ;; esac
        # An option is one of its spellings (-h|--help); each may appear once.
        for option in $options; do
            given=false
            for ((index = 2; index < COMP_CWORD; index++)); do
                word=${COMP_WORDS[index]%%=*}
                case "|$option|" in *"|$word|"*) given=true ;; esac
            done
            $given || words+=" ${option//|/ }"
        done
    fi
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$current")
}
complete -F _sy sy
