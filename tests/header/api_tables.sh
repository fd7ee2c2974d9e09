#!/usr/bin/env bash
# Checks that every function kelmora.h declares is listed in the README's API table and in the
# reference's main page (docs/mainpage.md), and that neither lists a name the header lacks.
set -euo pipefail
root=$1
api=$(grep -oE '^KELMORA_API [^(]*\b([A-Za-z_][A-Za-z0-9_]*)\(' "$root/include/kelmora.h" |
      sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
status=0
for table in README.md docs/mainpage.md; do
    listed=$(grep -E '^\| [^|]+ \| ' "$root/$table" | grep -v '^| family' |
             grep -oE '`[A-Za-z_][A-Za-z0-9_]*`|[A-Za-z_][A-Za-z0-9_]*\(\)' | tr -d '`()' |
             grep -vE '^(productInfo|allocateProductInfo|findProductInfo)$' | sort -u)
    missing=$(comm -23 <(echo "$api") <(echo "$listed"))
    extra=$(comm -13 <(echo "$api") <(echo "$listed"))
    if [ -n "$missing" ]; then echo "$table lacks: $missing"; status=1; fi
    if [ -n "$extra" ]; then echo "$table lists names kelmora.h lacks: $extra"; status=1; fi
done
[ $status -eq 0 ] && echo "API tables: $(wc -l <<<"$api") functions in both"
exit $status
