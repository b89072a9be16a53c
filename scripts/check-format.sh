#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says, and
# fails with the list of files that differ.
#   scripts/check-format.sh          check only (what scripts/test.sh runs)
#   scripts/check-format.sh --fix    reformat the files that differ, in place
# CLANG_FORMAT names the program (default: clang-format). Its version matters:
# another major version may lay out a few constructs differently.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clang_format=${CLANG_FORMAT:-clang-format}
fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format not found" >&2
  exit 1
fi

cd "$root"
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.cc' '*.h' '*.hpp')
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no C++ files tracked" >&2
  exit 1
fi

# One pass over all files: --dry-run --Werror names each difference as
# "<file>:<line>:<col>: error: code should be clang-formatted".
status=0
report=$(printf '%s\0' "${files[@]}" \
  | xargs -0 "$clang_format" --style=file --dry-run --Werror 2>&1 >/dev/null) || status=$?
mapfile -t differ < <(printf '%s\n' "$report" \
  | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ $status -ne 0 ] && [ ${#differ[@]} -eq 0 ]; then
  # It failed for another reason (an unreadable file, a bad .clang-format).
  printf '%s\n' "$report" >&2
  exit 1
fi

if [ ${#differ[@]} -eq 0 ]; then
  echo "check-format: ${#files[@]} files formatted ($("$clang_format" --version))"
  exit 0
fi
if [ $fix -eq 1 ]; then
  "$clang_format" --style=file -i "${differ[@]}"
  echo "check-format: reformatted ${#differ[@]} of ${#files[@]} files:"
  printf '  %s\n' "${differ[@]}"
  exit 0
fi
echo "check-format: ${#differ[@]} of ${#files[@]} files differ from .clang-format" \
  "($("$clang_format" --version)); run scripts/check-format.sh --fix:" >&2
printf '  %s\n' "${differ[@]}" >&2
exit 1
