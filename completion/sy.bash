# bash completion for sy
_sy() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local words
    if [ "$COMP_CWORD" -eq 1 ]; then
        words="improve lose break list predefined -h --help"
    else
        case ${COMP_WORDS[1]} in
            break)
                [ "${COMP_WORDS[COMP_CWORD - 1]}" = --minutes ] && return 0
                words="--minutes -h --help" ;;
            improve | lose | list | predefined) words="-h --help" ;;
            *) return 0 ;;
        esac
    fi
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$current")
}
complete -F _sy sy
