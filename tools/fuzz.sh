#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz) and runs each for a bounded time, starting
# from the seed corpus in fuzz/corpus/<target>. Fails on the first crash, leak, sanitizer
# report or broken property; the input that did it is left in build/fuzz-work/.
#
#   tools/fuzz.sh               every target for 20 s
#   tools/fuzz.sh 3600          every target for an hour
#   tools/fuzz.sh 600 extract   one target (catalog, state, paths, http, extract, signed, blocks)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(catalog state paths http extract signed blocks)

cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j 2

for target in "${targets[@]}"; do
    work=build/fuzz-work/$target
    mkdir -p "$work/corpus"
    echo "== fuzz_$target for ${seconds} s"
    # New inputs go to the work corpus; the committed seeds are only read. The signed-answer
    # reader starts from the catalog scanner's seeds too: every answer is its input.
    seeds=("../../../fuzz/corpus/$target")
    [[ $target != signed ]] || seeds+=("../../../fuzz/corpus/catalog")
    (cd "$work" && "../../linux-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 corpus "${seeds[@]}" 2>&1 |
        tail -n 20)
done
