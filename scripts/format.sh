#!/usr/bin/env bash
# Formats the C and C++ files with the repository's .clang-format, with
# Debian's clang-format-19 pinned so that every machine formats alike.
#
#   scripts/format.sh           formats them in place
#   scripts/format.sh --check   changes nothing; lists the files that differ
#                               from their formatted form and fails if any do
#
# Exit status: 0 formatted (or nothing differs), 1 files differ, 2 usage or
# clang-format-19 missing.
source "$(dirname "$0")/lib.sh"
cd "$KELBRA_ROOT"

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

format=clang-format-19
if ! command -v "$format" >/dev/null 2>&1; then
  echo "format: $format is not installed; install Debian's clang-format-19 (scripts/lib.sh lists it)" >&2
  exit 2
fi

# The files git knows of or would add, so nothing of a build folder counts.
files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -z --cached --others --exclude-standard -- '*.c' '*.h' '*.cpp' '*.hpp' '*.cc')

if [ "$check" = 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -n 16 -P "$(test_jobs)" "$format" -i --style=file
  echo "format: ${#files[@]} files formatted with $("$format" --version | sed 's/.*version //')"
  exit 0
fi

drift=$(printf '%s\0' "${files[@]}" | xargs -0 -r -n 1 -P "$(test_jobs)" sh -c \
  '"$0" --style=file "$1" | cmp -s - "$1" || printf "%s\n" "$1"' "$format" | sort)
if [ -n "$drift" ]; then
  echo "format: $(wc -l <<<"$drift") of ${#files[@]} files differ from their formatted form:"
  sed 's/^/  /' <<<"$drift"
  echo "Run scripts/format.sh to format them, then commit the result."
  exit 1
fi
echo "format: all ${#files[@]} files are formatted"
