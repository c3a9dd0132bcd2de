#!/usr/bin/env bash
# make-man.sh PROGRAM INCLUDE OUT [--verbs] [--exit-table README.md]
#
# Makes the man page OUT of PROGRAM with help2man, from the program's own
# --help and --version and from INCLUDE (help2man's include format: what the
# help does not say, such as ENVIRONMENT and FILES). Two sections can be
# added from other sources, so that the page never drifts from them:
#   --verbs       SYNOPSIS and VERBS from the help of every verb (and sub-verb)
#                 that `PROGRAM --help` lists, so a new verb is in the page as
#                 soon as it is in the program;
#   --exit-table  EXIT STATUS from the README's table of exit statuses (the
#                 table whose heading is "| exit status | meaning |").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$1 include=$2 out=$3
shift 3
verbs=false exit_table=
while [ $# -gt 0 ]; do
  case $1 in
    --verbs) verbs=true ;;
    --exit-table) exit_table=$2; shift ;;
    *) echo "make-man.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

# A sanitizer build's programs: a leak report is no help text.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text for roff: backslashes and hyphens escaped, and a line that would
# start with a control character made plain.
roff() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

cat "$include" > "$work/include.h2m"

if $verbs; then
  # The verbs: the usage text's lines "  NAME  ..." before its options.
  mapfile -t names < <("$program" --help | awk '/^options:/ { done = 1 } !done && /^  [a-z]/ { print $1 }' |
                       grep -vx help)
  [ ${#names[@]} -gt 0 ] || { echo "make-man.sh: no verb found in $program --help" >&2; exit 1; }
  # Each verb, and each sub-verb its help lists ("pool create").
  # SYNOPSIS has the commands that run something: a verb with sub-verbs
  # stands there as its sub-verbs.
  commands=() runnable=()
  for verb in "${names[@]}"; do
    commands+=("$verb")
    mapfile -t subs < <(
      "$program" "$verb" --help |
        awk '/^(Subcommands|Sub-verbs):$/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && !/^  / { on = 0 }')
    [ ${#subs[@]} -gt 0 ] || runnable+=("$verb")
    for sub in "${subs[@]}"; do commands+=("$verb $sub") runnable+=("$verb $sub"); done
  done
  {
    echo "[SYNOPSIS]"
    for command in "${runnable[@]}"; do
      # shellcheck disable=SC2086 # "pool create" is two words
      usage=$("$program" $command --help | sed -n 's/^usage: //p' | head -n 1)
      printf '.B %s\n.br\n' "$(printf '%s' "$usage" | roff)"
    done
    echo "[VERBS]"
    for command in "${commands[@]}"; do
      printf '.SS "qt70otp %s"\n.nf\n' "$command"
      # Each verb's help without the exit statuses, which EXIT STATUS gives once.
      # shellcheck disable=SC2086
      "$program" $command --help | sed '/^exit status:/,$d' | roff
      printf '.fi\n'
    done
  } >> "$work/include.h2m"
fi

if [ -n "$exit_table" ]; then
  {
    echo "[EXIT STATUS]"
    awk -F'|' '
      /^\| *exit status *\| *meaning *\|/ { on = 1; next }
      on && /^\|[- |]*$/ { next }
      on && /^\|/ {
        status = $2; meaning = $3
        for (i = 4; i < NF; i++) meaning = meaning "|" $i
        gsub(/^ +| +$/, "", status); gsub(/^ +| +$/, "", meaning); gsub(/`/, "", meaning)
        printf ".TP\n.B %s\n%s\n", status, meaning
        n++
        next
      }
      on { exit }
      END { if (n == 0) exit 1 }' "$exit_table" | sed -e 's/\\/\\e/g' -e 's/-/\\-/g'
  } >> "$work/include.h2m" || {
    echo "make-man.sh: no table of exit statuses in $exit_table" >&2
    exit 1
  }
fi

# help2man runs the program under its own name (as --version gives it)
# through help-for-man.awk.
version=$("$program" --version)
name=${version%% *}
cat > "$work/$name" <<WRAPPER
#!/bin/sh
if [ "\$1" != --help ]; then exec "$program" "\$@"; fi
"$program" --help | awk -f "$here/help-for-man.awk"
WRAPPER
chmod +x "$work/$name"
help2man --no-info --section=1 --include="$work/include.h2m" \
  --output="$work/page.1" "$work/$name"
mv "$work/page.1" "$out"
