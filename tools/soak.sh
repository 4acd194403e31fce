#!/usr/bin/env bash
# The fault checker at length: N sequences of 16 steps on the Linux launcher without a window
# and with GTK on Xvfb, and N/10 (at least one) of the Windows launcher under Wine, from a
# seed that is printed first (set SEED to replay a soak). Builds what it runs.
#   tools/soak.sh N [--no-wine]
set -uo pipefail
cd "$(dirname "$0")/.."

count=${1:?usage: tools/soak.sh N [--no-wine]}
wine=$(( count / 10 > 0 ? count / 10 : 1 ))
[[ ${2:-} == --no-wine ]] && wine=0
seed=${SEED:-$(date +%s)}
echo "soak: seed $seed"

build() {
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$(nproc)" --target "${@:2}"
}

build linux-release kelvard-headless kelvard-launcher || exit 1
if (( wine > 0 )); then
    build windows-release KelvardLauncher || exit 1
fi
exec /usr/bin/python3 tests/faults/checker.py --seed "$seed" --steps 16 --wine-steps 8 \
    --headless "$count" --gtk "$count" --wine "$wine"
