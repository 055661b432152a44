#!/usr/bin/env bash
# The folders of src/ are the layers: each may include only from itself and
# from the layers below it, and neither command from the other.
#   core < shell < common < wavlen_32bit, wavlen
set -euo pipefail
src="$1/src"
declare -A allowed=(
  [core]="core"
  [shell]="core shell"
  [common]="core shell common"
  [wavlen_32bit]="core shell common wavlen_32bit"
  [wavlen]="core shell common wavlen"
)
bad=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  if [[ -z "${allowed[$layer]+x}" ]]; then
    echo "src/$layer: a folder that is no layer"
    bad=1
    continue
  fi
  for file in "$dir"*; do
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%\"*}
      if [[ "$target" != */* ]]; then
        echo "${file#"$1"/}: \"$target\" names no layer"
        bad=1
      elif [[ " ${allowed[$layer]} " != *" ${target%%/*} "* ]]; then
        echo "${file#"$1"/}: includes \"$target\" from above its layer"
        bad=1
      fi
    done < <(grep -h '^#include "' "$file" || true)
  done
done
for stray in "$src"/*; do
  [[ -d "$stray" ]] || { echo "${stray#"$1"/}: a file outside the layers"; bad=1; }
done
exit "$bad"
