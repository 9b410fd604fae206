#!/bin/bash
# Stands in for our diskutil inside the bed: the first call whose words match
# $QM_SWAP_AT pulls stick $QM_SWAP_OUT and plugs $QM_SWAP_IN, which takes the
# kernel name the first had, as a person swapping sticks would; then, and for
# every other call, the real tool runs. Each call's words go to $QM_SWAP_DIR/calls.
real="${BASH_SOURCE[0]}.real"
dir=${QM_SWAP_DIR:-}
[ -n "$dir" ] && printf '%s\n' "$*" >>"$dir/calls"
if [ -n "$dir" ] && [ -n "${QM_SWAP_AT:-}" ] && [[ "$*" == $QM_SWAP_AT ]] && mkdir "$dir/swapped" 2>/dev/null; then
    {
        dev=$(bed-dev "$QM_SWAP_OUT")
        bed-unplug "$QM_SWAP_OUT"
        deadline=$((SECONDS + 60))
        while [ -e "/sys/block/${dev#/dev/}" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
        bed-plug "$QM_SWAP_IN"
        # udisks must know the new stick before the real tool asks it; this
        # look is the shim's own, not held to the disk the job expects.
        serial=$(awk -v n="$QM_SWAP_IN" '$1 == n { print $2 }' /bed/ctl/sticks)
        until [ "$(bed-dev "$QM_SWAP_IN" 2>/dev/null)" = "$dev" ] && udevadm settle &&
            env -u QUILLMERE_EXPECT_IDENTITY "$real" info -plist "${dev#/dev/}" 2>/dev/null | grep -q "$serial"; do
            [ $SECONDS -lt $deadline ] || { echo "the swap did not take $dev"; break; }
            sleep 0.2
        done
        echo "swapped $QM_SWAP_OUT for $QM_SWAP_IN at $dev, on: $*"
    } >>"$dir/swap.log" 2>&1
fi
exec "$real" "$@"
