# Sourced by bed.sh: one guest kept up for many runs.
#   bed.sh serve DIR [--mem MiB]   boot a guest that runs jobs (guest/jobs.sh) until
#                                  `bed.sh stop DIR` or 15 idle minutes; returns once it
#                                  takes jobs (DIR/serve.log holds QEMU's side)
#   bed.sh stop DIR                shut it down
# With QUILLMERE_BED_SERVE=DIR, `bed.sh run` hands its command to that guest
# instead of booting one: its sticks are plugged over QMP (plain, blkdebug or
# counterfeit), the command runs once each is a disk udisks knows, and they are
# pulled out after. A guest that is gone or left unfit is replaced by a fresh
# one, so a run that wrecks it costs only itself.

served_alive() { # served_alive DIR: a guest answers jobs there
    local pid
    pid=$(cat "$1/server.pid" 2>/dev/null) && [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null &&
        [ -f "$1/ctl/ready" ]
}

serve_start() { # serve_start DIR [--mem MiB]
    local dir=$1 mem=2048
    shift
    while (($#)); do
        case "$1" in
        --mem) mem=$2; shift 2 ;;
        *) die "unknown option $1" 2 ;;
        esac
    done
    mkdir -p "$dir" || die "cannot create $dir" 2
    dir=$(cd "$dir" && pwd)
    served_alive "$dir" && return 0
    serve_stop "$dir"
    rm -rf "$dir/ctl" "$dir/server.pid" "$dir/server.status"
    setup
    # On its own: the test that starts it ends long before the guest does.
    setsid bash "$HERE/bed.sh" run --serve "$dir" --ctl "$dir/ctl" --mem "$mem" --timeout 86400 -- true \
        </dev/null >"$dir/serve.log" 2>&1 8>&- &
    echo $! >"$dir/server.pid"
    local pid=$! deadline=$((SECONDS + 600))
    until [ -f "$dir/ctl/ready" ]; do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"
            local rc=$?
            cat "$dir/serve.log" >&2
            [ $rc -eq $SKIP ] && exit $SKIP
            die "the served guest did not come up (status $rc)"
        fi
        ((SECONDS < deadline)) || { kill "$pid"; cat "$dir/serve.log" >&2; die "the served guest did not come up in 600 s"; }
        sleep 0.2
    done
    echo "bed: guest up in $dir after ${SECONDS}s ($(tr '\n' ' ' <"$dir/ctl/timing"))" >&2
}

serve_stop() { # serve_stop DIR
    local dir=$1 pid deadline
    pid=$(cat "$dir/server.pid" 2>/dev/null) || return 0
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || { rm -f "$dir/server.pid"; return 0; }
    : >"$dir/ctl/stop" 2>/dev/null
    deadline=$((SECONDS + 30))
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
    kill "$pid" 2>/dev/null
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    rm -f "$dir/server.pid"
}

# run_served DIR TIMEOUT: runs the command in "$@" with the sticks, spares,
# blkdebug rules and environment run() parsed, in the guest served from DIR.
run_served() {
    local dir=$1 timeout=$2 mem=$3
    shift 3
    dir=$(cd "$dir" 2>/dev/null && pwd) || die "no served bed in $1" 2
    exec 8>"$dir/lock"
    flock 8
    served_alive "$dir" || serve_start "$dir" --mem "$mem"
    local ctl="$dir/ctl" tmp id job
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-bed.XXXXXX") || die "mktemp failed"
    id="job$$"
    job="$ctl/jobs/$id"
    rm -rf "$job" && mkdir -p "$job"
    local -a plugged=() tails=()
    # shellcheck disable=SC2064
    trap "served_cleanup '$dir' '$tmp'" EXIT
    [ -n "$disks" ] || disks="$tmp/disks"
    mkdir -p "$disks"

    rm -f "$ctl"/plug/*.json
    local spec name vendor product size serial fake i=0 nplugged=${#sticks[@]} names=() serials=()
    for spec in "${sticks[@]}" "${spares[@]}"; do
        fake=""
        IFS=: read -r name vendor product size serial fake <<<"$spec"
        [[ "$name" =~ ^[A-Za-z0-9_-]+$ ]] || die "stick name '$name' must be letters, digits, - or _" 2
        [[ -n "$size" && ${#vendor} -le 8 && ${#product} -le 16 ]] ||
            die "stick '$spec': want NAME:VENDOR(<=8):PRODUCT(<=16):SIZE[:SERIAL]" 2
        [ -n "$serial" ] || serial=$(printf 'QM%08d%s' $((i + 1)) "${name^^}" | tr -cd 'A-Z0-9' | cut -c1-20)
        local img="$disks/$name.img" file
        [ -n "$fake" ] || [ -f "$img" ] || truncate -s "$size" "$img" || die "cannot create $img" 2
        if [ -n "$fake" ]; then
            ((i < nplugged)) || die "stick '$spec': a counterfeit cannot be a spare" 2
            fake_stick "$tmp" "$name" "$size" "$fake" "$img"
            file="{\"driver\": \"nbd\", \"server\": {\"type\": \"unix\", \"path\": $(js "$tmp/nbd-$name.sock")}}"
        elif ((i < nplugged)) && [ -n "${debugged[$name]:-}" ]; then
            [ -f "${debugged[$name]}" ] || die "stick $name: no blkdebug rules in ${debugged[$name]}" 2
            file="{\"driver\": \"blkdebug\", \"config\": $(js "${debugged[$name]}"), \"image\": {\"driver\": \"file\", \"filename\": $(js "$img"), \"aio\": \"threads\"}}"
        else
            file=""
        fi
        stick_json "$name" "$vendor" "$product" "$serial" "$img" "$file" >"$ctl/plug/$name.json"
        names+=("$name")
        serials+=("$name $serial")
        ((i < nplugged)) && echo "$serial" >>"$job/plugged"
        i=$((i + 1))
    done
    : >>"$job/plugged"
    printf '%s\n' "${serials[@]}" >"$ctl/sticks"
    {
        printf 'export BED_STICKS=%q BED_NSTICKS=%d BED_CWD=%q\n' "${names[*]:-}" "$nplugged" "$PWD"
        local e
        for e in "${envs[@]}"; do printf 'export %q\n' "$e"; done
    } >"$job/env"
    { printf '. /bed/ctl/jobs/%s/env\nexec' "$id"; printf ' %q' "$@"; printf '\n'; } >"$job/cmd.sh"

    local started=$SECONDS
    for name in "${names[@]:0:$nplugged}"; do
        request "$ctl" plug "$name"
        plugged+=("$name")
    done
    : >"$job/out" && : >"$job/err"
    sleep infinity &
    local watch=$!
    tail -n +1 -s 0.2 -F --pid=$watch "$job/out" 2>/dev/null &
    tails+=($!)
    tail -n +1 -s 0.2 -F --pid=$watch "$job/err" >&2 2>/dev/null &
    tails+=($!)
    : >"$job/go"
    local rc="" deadline=$((SECONDS + timeout))
    trap 'exit 143' TERM INT HUP
    while [ ! -f "$job/status" ]; do
        if ! served_alive "$dir"; then
            rc=$GUEST_FAILED
            echo "bed: the served guest stopped during the command" >&2
            tail -40 "$dir/serve.log" >&2
            break
        fi
        if ((SECONDS > deadline)); then
            rc=124
            echo "bed: timed out after ${timeout}s; the guest is shut down" >&2
            : >"$job/wrecked"
            break
        fi
        sleep 0.2
    done
    [ -n "$rc" ] || rc=$(cat "$job/status")
    kill $watch 2>/dev/null
    wait "${tails[@]}" 2>/dev/null
    echo "bed: ran in the served guest for $((SECONDS - started))s" >&2
    if [ -f "$job/wrecked" ]; then
        echo "bed: the guest is not fit for another run ($(cat "$job/wrecked")); the next one gets a fresh guest" >&2
        serve_stop "$dir"
    fi
    exit "$rc"
}

# Pulls out what is still plugged and stops the counterfeits' servers.
served_cleanup() { # served_cleanup DIR TMP
    local dir=$1 tmp=$2 f name p
    if served_alive "$dir"; then
        for f in "$dir"/ctl/plug/*.json; do
            [ -f "$f" ] || continue
            name=$(basename "$f" .json)
            (request "$dir/ctl" unplug "$name") >/dev/null 2>&1
        done
    fi
    for p in "$tmp"/nbdkit-*.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null; done
    rm -rf "$tmp" "$dir/ctl/jobs/job$$"
}
