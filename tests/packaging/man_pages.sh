#!/usr/bin/env bash
# man_pages.sh BIN_DIR MAN_DIR
#
# The man pages made at build time hold what the programs say they have:
# every verb and sub-verb of qt70otp (as `qt70otp --help` lists them, each
# confirmed by `qt70otp help VERB`) with a section of its own and every
# option its help shows, every environment variable the help names, the
# exit statuses and the files; the options of qt70chip and qt70otp-gui;
# and each page renders without a warning from man.
set -euo pipefail

bin=$1 man=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The options a help text shows: its lines "  --name ..." (and "-h,--help").
options_of() { awk '/^ +(-[a-zA-Z],)?--[a-z]/ { sub(/^ +(-[a-zA-Z],)?/, ""); print $1 }'; }
# roff writes a hyphen as \-.
in_page() { grep -qF -- "${2//-/\\-}" "$1"; }

page=$man/qt70otp.1
[ -s "$page" ] || { echo "FAIL: no $page" >&2; exit 1; }

verbs=()
while read -r word; do
  [ "$word" = help ] && continue
  "$bin/qt70otp" help "$word" >/dev/null 2>&1 && verbs+=("$word")
done < <("$bin/qt70otp" --help | awk '/^options:/ { done = 1 } !done && /^  [a-z]/ { print $1 }')
[ ${#verbs[@]} -ge 9 ] || fail "only ${#verbs[@]} verbs found in qt70otp --help: ${verbs[*]}"

for verb in "${verbs[@]}"; do
  commands=("$verb")
  while read -r sub; do commands+=("$verb $sub"); done < <("$bin/qt70otp" "$verb" --help |
    awk '/^(Subcommands|Sub-verbs):$/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && !/^  / { on = 0 }')
  for command in "${commands[@]}"; do
    grep -qxF ".SS \"qt70otp $command\"" "$page" || fail "qt70otp(1) has no section for $command"
    # shellcheck disable=SC2086 # "pool create" is two words
    while read -r option; do
      in_page "$page" "$option" || fail "qt70otp(1) lacks $option of $command"
    done < <("$bin/qt70otp" $command --help | options_of)
  done
done

# The environment variables the help names, in ENVIRONMENT.
environment=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$page")
for variable in $("$bin/qt70otp" --help | grep -o '\$[A-Z][A-Z0-9_]*' | tr -d '$' | sort -u); do
  grep -qx "\\.B $variable" <<<"$environment" || fail "qt70otp(1) ENVIRONMENT lacks $variable"
done
# Every exit status the help lists, in EXIT STATUS.
statuses=$(sed -n '/^\.SH "EXIT STATUS"/,/^\.SH /p' "$page")
for status in $("$bin/qt70otp" --help | sed -n '/^exit status:/,/^[^ e]/p' | grep -oE '(^|[ ,:])[0-9]+ ' | tr -dc '0-9\n '); do
  grep -qE "^\\.B ([0-9]+, )*$status(,|$)" <<<"$statuses" || fail "qt70otp(1) EXIT STATUS lacks $status"
done
for section in SYNOPSIS DESCRIPTION FILES '"SEE ALSO"'; do
  grep -qx "\\.SH $section" "$page" || fail "qt70otp(1) has no $section"
done

for program in qt70chip qt70otp-gui; do
  [ -x "$bin/$program" ] || continue
  other=$man/$program.1
  [ -s "$other" ] || { fail "no $other"; continue; }
  while read -r option; do
    in_page "$other" "$option" || fail "$program(1) lacks $option"
  done < <("$bin/$program" --help | options_of)
  grep -qx '\.SH SYNOPSIS' "$other" || fail "$program(1) has no SYNOPSIS"
done

# As lintian reads them: no warning from man.
for p in "$man"/*.1; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$p" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$p"): $warnings"
done

[ "$failures" -eq 0 ] || exit 1
echo "ok: ${#verbs[@]} verbs and their options in qt70otp(1); qt70chip(1), qt70otp-gui(1)"
