#!/usr/bin/env bash
# Prints what bash completion offers for a command line ending at the cursor,
# one candidate a line, as Tab would offer them:
#   complete.sh 'quillmere-batch --filesystem '
# The completion is found where bash-completion looks for it: under
# $XDG_DATA_DIRS (a staged install sets it to its own share/ folder).
source /usr/share/bash-completion/bash_completion
line=$1
read -ra COMP_WORDS <<<"$line"
[[ $line == *' ' ]] && COMP_WORDS+=("")
COMP_LINE=$line
COMP_POINT=${#line}
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
command=${COMP_WORDS[0]}
__load_completion "$command" || { echo "complete.sh: no completion for $command" >&2; exit 1; }
spec=$(complete -p "$command")
function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$spec")
[ -n "$function" ] || { echo "complete.sh: $command completes without a function: $spec" >&2; exit 1; }
COMPREPLY=()
"$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
