# Sourced by the guest sides of the bed benches. make_payload DIR makes there
# the source $BIG ("files x MiB") and $SMALL ("files x KiB") describe, in guest
# RAM so that only the sticks are measured, and prints what it made.
make_payload() {
    local src=$1 nbig mbig nsmall ksmall i
    read -r nbig _ mbig <<<"$BIG"
    read -r nsmall _ ksmall <<<"$SMALL"
    mkdir -p "$src/big" "$src/small"
    for i in $(seq "$nbig"); do head -c $((mbig << 20)) /dev/urandom >"$src/big/part$i.bin"; done
    head -c $((nsmall * ksmall * 1024)) /dev/urandom | (cd "$src/small" && split -a 4 -d -b $((ksmall * 1024)) - f)
    echo "$nbig x $mbig MiB + $nsmall x $ksmall KiB"
}
