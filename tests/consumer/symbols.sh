#!/usr/bin/env bash
# Checks that LIB exports exactly the functions HEADER declares: no C++ (mangled) names, no
# name of its own beyond the API, and every API name.
set -euo pipefail
lib=$1
header=$2
api=$(grep -oE '^KELMORA_API [^(]*\b([A-Za-z_][A-Za-z0-9_]*)\(' "$header" |
      sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u)
status=0
if grep -q '^_Z' <<<"$exported"; then
    echo "mangled C++ names exported:"; grep '^_Z' <<<"$exported"; status=1
fi
extra=$(comm -13 <(echo "$api") <(echo "$exported"))
missing=$(comm -23 <(echo "$api") <(echo "$exported"))
if [ -n "$extra" ]; then echo "exported beyond the API:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "API names not exported:"; echo "$missing"; status=1; fi
[ $status -eq 0 ] && echo "exports: $(wc -l <<<"$exported") API names, nothing else"
exit $status
