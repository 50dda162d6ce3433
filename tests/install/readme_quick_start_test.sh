#!/usr/bin/env bash
# The README's C quick start is examples/quick_start.c, character for character.
#   readme_quick_start_test.sh <source dir>
set -euo pipefail
src=$1
readme_code=$(awk '/^## C quick start/{s=1} s&&/^```c$/{c=1;next} c&&/^```$/{exit} c' "$src/README.md")
[ -n "$readme_code" ] || { echo "README has no C quick start block" >&2; exit 1; }
diff <(printf '%s\n' "$readme_code") "$src/examples/quick_start.c"
