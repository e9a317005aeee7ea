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

# After sudo. bash-completion's sudo completion hands `sudo sy ...` on to
# _sy, but it counts the words of an option given with = (bash makes a word
# of the =, so `sudo --preserve-env=HOME sy` looks like the command `=`) and
# then offers file names. Once this file is loaded, a sudo command line whose
# command is sy is completed here, from the line as typed; any other goes to
# sudo's own completion.
_sy_sudo() {
    local line=${COMP_LINE:0:COMP_POINT} index
    local -a words
    read -ra words <<< "$line"
    [[ $line == *[[:blank:]] ]] && words+=("")
    for ((index = 1; index < ${#words[@]} - 1; index++)); do
        case ${words[index]} in
            # sudo's options whose value is the next word
            --user | --other-user | --group | --close-from | --prompt | --chdir | --chroot | --role | \
                --command-timeout | --type | --host | -[!-]*[uUgCpDRrTt]) ((index++)) ;;
            --) ((index++)); break ;;
            -*) ;;
            *) break ;;
        esac
    done
    if ((index < ${#words[@]} - 1)) && [[ ${words[index]##*/} == sy ]]; then
        local -a COMP_WORDS=("${words[@]:index}")
        local COMP_CWORD=$((${#words[@]} - 1 - index))
        _sy
        return
    fi
    if ! declare -F _sudo > /dev/null; then
        __load_completion sudo || return 0
        complete -F _sy_sudo sudo
    fi
    _sudo "$@"
}
# Only where bash-completion completes sudo, and nothing else was put there.
if declare -F __load_completion > /dev/null; then
    case $(complete -p sudo 2> /dev/null) in
        '' | 'complete -F _sudo sudo') complete -F _sy_sudo sudo ;;
    esac
fi
