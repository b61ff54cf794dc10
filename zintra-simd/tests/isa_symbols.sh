#!/usr/bin/env bash
# Checks that code built for a wider instruction set cannot stand in for
# portable code at link time.
#   isa_symbols.sh isa <name> <objects...>: every symbol an object exports
#     (strong or weak) names its instruction set, so the linker never merges
#     it with a same-named function built for another set.
#   isa_symbols.sh portable <objects...>: no instruction touches a ymm or zmm
#     register.
set -euo pipefail
mode=$1
shift
status=0
if [ "$mode" = isa ]; then
    name=$1
    shift
    for obj in "$@"; do
        while read -r line; do
            echo "$(basename "$obj"): exports a symbol without '$name': $line"
            status=1
        done < <(nm -C --defined-only "$obj" | awk '$2 ~ /^[TWiuVv]$/' | grep -v ' DW\.ref\.' | grep -v -- "$name" || true)
    done
else
    for obj in "$@"; do
        if objdump -d --no-show-raw-insn "$obj" | grep -E '%[yz]mm' >/dev/null; then
            echo "$(basename "$obj"): uses ymm or zmm registers"
            status=1
        fi
    done
fi
exit $status
