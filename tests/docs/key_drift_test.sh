#!/usr/bin/env bash
# The keys of Vellarix.Ini are documented in three places besides the code:
# the manual page (doc/vellarix.1) and the two shipped files
# (data/Vellarix.Ini, data/windows/Vellarix.Ini). This test fails when a key
# the program reads is missing from any of them, when a shipped file sets a
# key the program does not read, and when the manual's version is not the
# program's.
#
# The keys are taken from the program's source (src/app/*.cpp, *.h), so a new
# key cannot be forgotten: every call of the INI reader whose section is
# "Sock" (ReadString, ReadInteger, ...), with the key written as a string
# literal or as a named constant (kKeyPort = "Port"), and every constant named
# kKey... holding a string.
#
# Usage: key_drift_test.sh SOURCE_DIR VERSION
set -euo pipefail
SRC="$1"
VERSION="$2"
MANUAL="$SRC/doc/vellarix.1"
INIS=("$SRC/data/Vellarix.Ini" "$SRC/data/windows/Vellarix.Ini")
SECTION="Sock"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The program's sources as one line, without // comments, so that a call or
# a constant written over several lines is found like one on a single line.
shopt -s nullglob
SOURCES=("$SRC"/src/app/*.cpp "$SRC"/src/app/*.h)
((${#SOURCES[@]})) || { echo "FAIL: no sources in $SRC/src/app"; exit 1; }
FLAT="$(sed -e 's://.*$::' "${SOURCES[@]}" | tr '\n\t' '  ')"

# The string a name stands for: a literal as it is; an identifier (qualified
# or not) through its definition, `Name = "..."`, `Name[] = "..."`,
# `Name{"..."}` or `Name("...")`; nothing when it has none.
resolve() {
  local Arg="$1"
  if [[ "$Arg" =~ ^\"(.*)\"$ ]]; then
    printf '%s\n' "${BASH_REMATCH[1]}"
    return
  fi
  local Name="${Arg##*::}"
  grep -oE "\\b${Name}[[:space:]]*(\\[[[:space:]]*\\])?[[:space:]]*(=|\\{|\\()[[:space:]]*\"[^\"]*\"" <<<"$FLAT" |
    head -n 1 | sed -E 's/.*"([^"]*)"$/\1/' || true
}

declare -A KEYS=()
ID='[A-Za-z_][A-Za-z0-9_:]*'
ARG="(\"[^\"]*\"|$ID)"
while IFS= read -r Call; do
  [[ "$Call" =~ \([[:space:]]*$ARG[[:space:]]*,[[:space:]]*$ARG ]] || continue
  Section="$(resolve "${BASH_REMATCH[1]}")"
  [[ "$Section" == "$SECTION" ]] || continue
  Key="$(resolve "${BASH_REMATCH[2]}")"
  if [[ -z "$Key" ]]; then
    # A key passed on by a helper's parameter: its name is a constant below.
    echo "note: the key ${BASH_REMATCH[2]} of a read of [$SECTION] is no literal or constant"
    continue
  fi
  KEYS["$Key"]=1
done < <(grep -oE "(\\.|->)Read[A-Z][A-Za-z0-9]*[[:space:]]*\\([[:space:]]*$ARG[[:space:]]*,[[:space:]]*$ARG" <<<"$FLAT")
while IFS= read -r Definition; do
  KEYS["$(sed -E 's/.*"([^"]*)"$/\1/' <<<"$Definition")"]=1
done < <(grep -oE "\\bkKey[A-Za-z0-9_]*[[:space:]]*(\\[[[:space:]]*\\])?[[:space:]]*(=|\\{|\\()[[:space:]]*\"[^\"]*\"" <<<"$FLAT")

# Keys the program has read since its first version: when they are not found,
# the source is written in a way this test no longer understands.
for Known in Port TimeOut FileName; do
  [[ -n "${KEYS[$Known]:-}" ]] || fail "the key $Known was not found in src/app: teach this test the source's new form"
done
echo "keys the program reads: ${!KEYS[*]}"

# The manual: each key an entry of its own (".TP", or ".TQ" for one beside it, and then ".B Key" or
# ".BR Key ..."), and the section named.
grep -qF "[$SECTION]" "$MANUAL" || fail "doc/vellarix.1 does not name the section [$SECTION]"
for Key in "${!KEYS[@]}"; do
  awk -v Key="$Key" '
    (Prev == ".TP" || Prev == ".TQ") && ($0 == ".B " Key || index($0, ".B " Key " ") == 1 || index($0, ".BR " Key " ") == 1) { Found = 1 }
    { Prev = $0 }
    END { exit Found ? 0 : 1 }' "$MANUAL" || fail "doc/vellarix.1 has no entry for the key $Key"
done

# The shipped files: each key described ("; Key: ...") and set ("Key=..."),
# and nothing set that the program does not read.
# The Windows file has CRLF line ends.
for Ini in "${INIS[@]}"; do
  Name="${Ini#"$SRC"/}"
  Text="$(tr -d '\r' <"$Ini")"
  grep -qxF "[$SECTION]" <<<"$Text" || fail "$Name has no section [$SECTION]"
  for Key in "${!KEYS[@]}"; do
    grep -qE "^$Key=" <<<"$Text" || fail "$Name does not set the key $Key"
    grep -qE "^; $Key: " <<<"$Text" || fail "$Name does not describe the key $Key (a comment \"; $Key: ...\")"
  done
  while IFS= read -r Set; do
    [[ -n "${KEYS[$Set]:-}" ]] || fail "$Name sets $Set, which the program does not read"
  done < <(sed -nE 's/^([A-Za-z][A-Za-z0-9]*)=.*/\1/p' <<<"$Text")
done

# The manual's version: the program's, from debian/changelog; or the
# placeholder the build fills in from there.
Header="$(grep -m 1 '^\.TH ' "$MANUAL" || true)"
if [[ "$Header" =~ \"vellarix\ ([^\"]*)\" ]]; then
  [[ "${BASH_REMATCH[1]}" == "$VERSION" || "${BASH_REMATCH[1]}" == "@PROJECT_VERSION@" ]] ||
    fail "doc/vellarix.1 says version ${BASH_REMATCH[1]}, the program is $VERSION (the first line of debian/changelog)"
else
  fail "doc/vellarix.1 has no .TH line naming \"vellarix <version>\""
fi

((failures == 0)) || { echo "$failures difference(s) between the program and its documentation"; exit 1; }
echo "the manual and both shipped files document every key; the manual is version $VERSION"
