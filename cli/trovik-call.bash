# bash completion for trovik-call                                              -*- shell-script -*-
#
# The names come from the program itself (trovik-call --complete ...), so that they are always those of
# the trovik-call that runs: its options, its operations, an operation's parameters, the gateway
# profiles of the settings file. Works with and without the bash-completion package loaded.

# The words of the line up to the cursor, with "NAME=VALUE" and "NAME:=FILE" as one word each (bash
# splits them at "=" and ":"): the array _trovik_call_words and the index _trovik_call_cword.
_trovik_call_reassemble() {
    local line=${COMP_LINE:0:COMP_POINT} word trimmed i glue
    _trovik_call_words=()
    _trovik_call_cword=0
    for ((i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        trimmed=${line#"${line%%[![:blank:]]*}"}
        # The word under the cursor counts up to the cursor.
        ((i == COMP_CWORD && ${#trimmed} < ${#word})) && word=$trimmed
        glue=0
        if ((i > 0 && ${#trimmed} == ${#line})); then
            local last=${_trovik_call_words[${#_trovik_call_words[@]} - 1]}
            [[ $word =~ ^[=:]+$ || $last == *[=:] ]] && glue=1
        fi
        line=${trimmed#"$word"}
        if ((glue)); then
            _trovik_call_words[${#_trovik_call_words[@]} - 1]+=$word
        else
            _trovik_call_words+=("$word")
        fi
    done
    _trovik_call_cword=$((${#_trovik_call_words[@]} - 1))
    # The cursor after a blank starts a new, empty word.
    if ((COMP_CWORD >= ${#COMP_WORDS[@]})); then
        _trovik_call_words+=("")
        _trovik_call_cword=$((${#_trovik_call_words[@]} - 1))
    fi
}

# Adds to COMPREPLY the names of the program's "--complete $@" that begin with $cur, each followed by
# $suffix. A name is quoted for the shell as it goes onto the line, unless the word opens a quote
# itself (bash then closes it).
_trovik_call_names() {
    local name typed=$cur quoted=0
    if [[ $typed == [\'\"]* ]]; then
        typed=${typed:1}
        quoted=1
    else
        typed=${typed//\\/}
    fi
    while IFS= read -r name; do
        [[ -n $name && $name == "$typed"* ]] || continue
        if ((!quoted)) && [[ $name == *[!A-Za-z0-9_./:@%+-]* ]]; then
            COMPREPLY+=("$(printf '%q' "$name")$suffix")
        else
            COMPREPLY+=("$name$suffix")
        fi
    done < <("$_trovik_call_program" --complete "$@" 2>/dev/null)
}

# Adds to COMPREPLY the files and folders whose names begin with $cur (through the bash-completion
# package's _filedir when it is loaded).
_trovik_call_files() {
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        compopt -o filenames 2>/dev/null
        local file
        while IFS= read -r file; do
            COMPREPLY+=("$file")
        done < <(compgen -f -- "$cur")
    fi
    # Bash replaces only what follows the last "=" or ":" of the word.
    local kept=${cur%"${cur##*[=:]}"}
    [[ -n $kept ]] && COMPREPLY=("${COMPREPLY[@]#"$kept"}")
    return 0
}

_trovik_call() {
    COMPREPLY=()
    local _trovik_call_program=${COMP_WORDS[0]}
    # A bare command name is the one on the PATH; a path (./trovik-call, ~/bin/trovik-call) is that one.
    [[ $_trovik_call_program == "~"* ]] && _trovik_call_program=${_trovik_call_program/#\~/$HOME}
    if [[ $_trovik_call_program != */* ]]; then
        _trovik_call_program=$(type -P trovik-call) || return 0
    fi
    local -a _trovik_call_words
    local _trovik_call_cword
    _trovik_call_reassemble
    local -a words=("${_trovik_call_words[@]}")
    local cword=$_trovik_call_cword
    local cur=${words[cword]} suffix=''

    # The options, then the mode or the operation, then what follows it.
    local i=1 operation='' mode='' decode_file=0
    while ((i < cword)); do
        case ${words[i]} in
        --gateway | --wsdl | --namespace | --proxy | --cafile | --cert | --key | --har)
            ((i += 2))
            continue
            ;;
        --list | --help | -h)
            return 0
            ;;
        --decode)
            mode=decode
            ;;
        --print-request)
            mode=print
            ;;
        -*) ;;
        *)
            if [[ $mode == decode && $decode_file == 0 ]]; then
                decode_file=1
            else
                operation=${words[i]}
                break
            fi
            ;;
        esac
        ((i++))
    done

    if [[ -z $operation ]]; then
        if ((i > cword)); then
            # The cursor is on an option's value.
            case ${words[cword - 1]} in
            --gateway) _trovik_call_names gateways ;;
            --wsdl | --cafile | --cert | --key | --har) _trovik_call_files ;;
            esac
            return 0
        fi
        # Options come before a mode (--print-request, --decode FILE) or the operation.
        if [[ $mode == decode && $decode_file == 0 ]]; then
            _trovik_call_files
        elif [[ $cur == -* ]]; then
            [[ -z $mode ]] && _trovik_call_names options
        else
            _trovik_call_names operations
        fi
        return 0
    fi

    # After the operation: NAME=VALUE or NAME:=FILE. Bash replaces only what follows the last "=" or
    # ":" of the word, so the names offered for a value are what goes there.
    [[ $mode == decode ]] && return 0
    if [[ $cur == *:=* ]]; then
        cur=${cur#*:=}
        _trovik_call_files
    elif [[ $cur != *=* ]]; then
        suffix='='
        _trovik_call_names parameters "$operation"
        ((${#COMPREPLY[@]})) && compopt -o nospace 2>/dev/null
    fi
    return 0
}

complete -F _trovik_call trovik-call
