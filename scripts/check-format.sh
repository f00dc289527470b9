#!/usr/bin/env bash
# Fails when a C++ source of ours differs from what clang-format makes of it with the
# project's .clang-format; names the files. `clang-format -i <file>` mends one.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
cd "$ROOT"
mapfile -d '' files < <(find src initialize tests bench tools \( -name '*.cpp' -o -name '*.h' \) -type f -print0 | sort -z)
status=0
for f in "${files[@]}"; do
  if ! "$CLANG_FORMAT" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    status=1
  fi
done
exit $status
