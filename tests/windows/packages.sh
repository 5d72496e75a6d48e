# The two installers the Windows package tests need, of the built
# vellarix.exe: the project's version ($T/old.msi) and the next one
# ($T/new.msi). Sets VERSION and NEXT; calls the test's fail on an error.
#   make_packages <vellarix.exe> <folder>
make_packages() {
  local Exe=$1 Dir=$2 Major Minor Patch
  VERSION=$(sed -n '1s/^vellarix (\([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$ROOT/debian/changelog")
  IFS=. read -r Major Minor Patch <<<"$VERSION"
  NEXT=$Major.$Minor.$((Patch + 1))
  "$ROOT/scripts/package-windows.sh" --exe "$Exe" --out "$Dir/old.msi" >/dev/null || fail "no package of $VERSION"
  "$ROOT/scripts/package-windows.sh" --exe "$Exe" --version "$NEXT" --out "$Dir/new.msi" >/dev/null ||
    fail "no package of $NEXT"
}
