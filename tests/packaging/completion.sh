#!/usr/bin/env bash
# completion.sh COMPLETION BIN_DIR
#
# The bash completion of qt70otp, driven as bash drives it: the script
# sourced after bash-completion, the completion function called with
# COMP_WORDS and COMP_CWORD for a command line, COMPREPLY compared. Real
# parts behind it: the built qt70otp, a port served by qt70chip, pools in a
# SQLite store. The verbs it offers are every verb the program has (from
# its usage text, each confirmed by `qt70otp help VERB`).
set -euo pipefail

completion=$(realpath "$1") bin=$(realpath "$2")
qt70otp=$bin/qt70otp

bash_completion=$(pkg-config --variable=compatdir bash-completion 2>/dev/null || true)
bash_completion=${bash_completion%/*}/bash_completion
[ -r "$bash_completion" ] || bash_completion=/usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$bash_completion"
# shellcheck disable=SC1090
source "$completion"

work=$(mktemp -d /tmp/qt70comp-XXXXXX)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 700 "$work"
mkdir -m 700 "$work/ports" "$work/files" "$work/files/sub"
touch "$work/files/a.xml" "$work/files/b.xml" "$work/files/chip.bin"
"$bin/qt70chip" --port fixtureA --image "$work/chip.img" --create --ports-dir "$work/ports" \
  >"$work/chip.out" 2>&1 &
server=$!
for _ in $(seq 100); do grep -qs serving "$work/chip.out" && break; sleep 0.05; done
db=$work/line.sqlite3
"$qt70otp" pool create LINE1 --format 'QT{n:08}' --first 1 --last 9 --db "$db" >/dev/null
"$qt70otp" pool create 'LINE 2' --format 'QU{n:08}' --first 1 --last 9 --db "$db" >/dev/null

failures=0
# complete LINE: what the completion offers for the command line LINE (its
# last word is completed; a line ending in a space completes a new word),
# sorted, one per line.
complete_line() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qt70otp
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}
# expect LINE WORD...: exactly these words.
expect() {
  local line=$1 got want
  shift
  got=$(complete_line "$line")
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
  [ "$got" = "$want" ] || {
    echo "FAIL: '$line' offers [${got//$'\n'/ }], not [${want//$'\n'/ }]" >&2
    failures=$((failures + 1))
  }
}
# offers LINE WORD...: these among others; lacks LINE WORD...: none of these.
offers() {
  local line=$1 got word
  shift
  got=$(complete_line "$line")
  for word in "$@"; do
    grep -qxF -- "$word" <<<"$got" || {
      echo "FAIL: '$line' does not offer $word (offers: ${got//$'\n'/ })" >&2
      failures=$((failures + 1))
    }
  done
}
lacks() {
  local line=$1 got word
  shift
  got=$(complete_line "$line")
  for word in "$@"; do
    if grep -qxF -- "$word" <<<"$got"; then
      echo "FAIL: '$line' offers $word" >&2
      failures=$((failures + 1))
    fi
  done
}

# Every verb the program has, and nothing else but help and the two options.
verbs=()
while read -r word; do
  "$qt70otp" help "$word" >/dev/null 2>&1 && verbs+=("$word")
done < <("$qt70otp" --help | awk '/^options:/ { done = 1 } !done && /^  [a-z]/ { print $1 }')
[ ${#verbs[@]} -ge 9 ] || { echo "FAIL: only ${#verbs[@]} verbs in qt70otp --help" >&2; exit 1; }
expect "$qt70otp " "${verbs[@]}" help --help --version
expect "$qt70otp help " "${verbs[@]}"
expect "$qt70otp pro" program
expect "$qt70otp pool " create list status
expect "$qt70otp pool -" --help

# Each verb's (or sub-verb's) options, as its help shows them (no hidden ones).
for verb in "${verbs[@]}"; do
  commands=()
  while read -r sub; do commands+=("$verb $sub"); done < <("$qt70otp" "$verb" --help |
    awk '/^(Subcommands|Sub-verbs):$/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && !/^  / { on = 0 }')
  [ ${#commands[@]} -gt 0 ] || commands=("$verb")
  for command in "${commands[@]}"; do
    # shellcheck disable=SC2086 # "pool create" is two words
    mapfile -t shown < <("$qt70otp" $command --help |
      awk '/^ +(-[a-zA-Z],)?--[a-z]/ { sub(/^ +(-[a-zA-Z],)?/, ""); print $1 }')
    expect "$qt70otp $command x --" "${shown[@]}"
  done
done
offers "$qt70otp station x.xml --" --check --ports --time-limit --serial-pool --once --json
lacks "$qt70otp station x.xml --" --image --yes --xml
offers "$qt70otp pool create L --" --format --first --last --db

# Values: files, folders (readline adds their slash), ports, pools,
# formats, faults.
cd "$work/files"
expect "$qt70otp plan " a.xml b.xml sub
expect "$qt70otp program a" a.xml
expect "$qt70otp dump --image " a.xml b.xml chip.bin sub
expect "$qt70otp dump --image=ch" chip.bin
expect "$qt70otp read --port x --xml " a.xml b.xml sub
expect "$qt70otp ports --ports-dir " sub
offers "$qt70otp dump --ports-dir $work/ports --port " fixtureA
expect "$qt70otp dump --ports-dir $work/ports --port fix" fixtureA
expect "$qt70otp program a.xml --db $db --serial-pool " LINE1 'LINE\ 2'
expect "$qt70otp station a.xml --db=$db --serial-pool LINE1" LINE1
expect "$qt70otp pool status --db $db " LINE1 'LINE\ 2'
expect "$qt70otp records --format " csv json
expect "$qt70otp pool create L --format " ""
offers "$qt70otp dump --fault " stuck= no-otp latency=
expect "$qt70otp dump --fault un" unplug-after=
expect "$qt70otp frobnicate " ""

[ "$failures" -eq 0 ] || exit 1
echo "ok: ${#verbs[@]} verbs, their options and values"
