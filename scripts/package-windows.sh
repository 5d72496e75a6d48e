#!/usr/bin/env bash
# Builds the Windows installer with wixl (package wixl):
# dist/vellarix-<version>-x64.msi, from build-windows-package/vellarix.exe
# (cross-built first, without tests, by scripts/setup.sh), data/windows/Vellarix.Ini,
# doc/WINDOWS.md (installed as README-Windows.txt) and data/windows/vellarix.wxs. The version is the Debian package's (the first
# line of debian/changelog), the one the executable carries.
#
#   package-windows.sh [--exe FILE] [--version X.Y.Z] [--out FILE.msi]
#
# --exe packages an executable already built (no build); --version and --out
# are for tests that need two versions of one package.
set -euo pipefail
cd "$(dirname "$0")/.."
EXE="" VERSION="" OUT=""
while (($#)); do
  case $1 in
    --exe) EXE=$(realpath "$2"); shift 2 ;;
    --version) VERSION=$2; shift 2 ;;
    --out) OUT=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: $0 [--exe FILE] [--version X.Y.Z] [--out FILE.msi]" >&2; exit 2 ;;
  esac
done
if [[ -z $VERSION ]]; then
  VERSION=$(sed -n '1s/^vellarix (\([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' debian/changelog)
  [[ -n $VERSION ]] || { echo "$0: no version on debian/changelog's first line" >&2; exit 1; }
fi
if [[ -z $EXE ]]; then
  scripts/setup.sh build-windows-package -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DVELLARIX_TESTS=OFF
  EXE=$PWD/build-windows-package/vellarix.exe
fi
[[ -n $OUT ]] || OUT=$PWD/dist/vellarix-$VERSION-x64.msi
command -v wixl >/dev/null || { echo "$0: wixl is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
mkdir -p "$(dirname "$OUT")"
# wixl takes its sources by names relative to its working directory.
STAGE=$(mktemp -d "${TMPDIR:-/tmp}/vxmsi.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT
# Without its debugging information; its resources stay.
x86_64-w64-mingw32-strip -o "$STAGE/vellarix.exe" "$EXE"
cp data/windows/Vellarix.Ini data/windows/vellarix.wxs "$STAGE/"
# The Windows guide, as a text file Notepad shows: CR LF line ends.
sed 's/$/\r/' doc/WINDOWS.md >"$STAGE/README-Windows.txt"
(cd "$STAGE" && wixl --arch x64 -D Version="$VERSION" -D Exe=vellarix.exe -D Ini=Vellarix.Ini \
  -D Guide=README-Windows.txt -o vellarix.msi vellarix.wxs)
# What wixl has no syntax for, set in the tables: Vellarix.Ini's component
# never overwrites the file and stays on removal (msidbComponentAttributes
# NeverOverwrite 128, Permanent 16); AUTOSTART=1 selects the feature
# "Autostart" and SERVICE=1 the feature "Service", and both pass from the
# user's side of msiexec to the one that installs (secure properties).
Q() { msibuild "$STAGE/vellarix.msi" -q "$1"; }
Q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Configuration'"
Q "CREATE TABLE \`Condition\` (\`Feature_\` CHAR(38) NOT NULL, \`Level\` SHORT NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`Feature_\`, \`Level\`)"
Q "INSERT INTO \`Condition\` (\`Feature_\`, \`Level\`, \`Condition\`) VALUES ('Autostart', 1, 'AUTOSTART = \"1\"')"
Q "INSERT INTO \`Condition\` (\`Feature_\`, \`Level\`, \`Condition\`) VALUES ('Service', 1, 'SERVICE = \"1\"')"
Q "UPDATE \`Property\` SET \`Value\` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;AUTOSTART;SERVICE' WHERE \`Property\` = 'SecureCustomProperties'"
# The service belongs to the executable's component, which is always
# installed: it is made only when the feature "Service" is installed now
# (its start, stop and removal go with that feature's component). Its event
# log source names the executable as a REG_EXPAND_SZ ("#%").
Q "UPDATE \`InstallExecuteSequence\` SET \`Condition\` = 'VersionNT AND &Service = 3' WHERE \`Action\` = 'InstallServices'"
Q "UPDATE \`Registry\` SET \`Value\` = '#%[#VellarixExe]' WHERE \`Name\` = 'EventMessageFile'"
# A service that fails (ends with an error, or without telling the service
# manager) is started again after 5 s, 30 s, then every 60 s; a day without a
# failure starts the count anew. Set with sc.exe, as the system (deferred,
# no impersonation, exit code ignored: type 34 + 1024 + 2048 + 64): Windows
# Installer's own failure actions cannot restart a service.
Q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('ServiceRestarts', 3170, 'System64Folder', '\"[System64Folder]sc.exe\" failure Vellarix reset= 86400 actions= restart/5000/restart/30000/restart/60000')"
Q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('ServiceRestartsOnError', 3170, 'System64Folder', '\"[System64Folder]sc.exe\" failureflag Vellarix 1')"
Q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('ServiceRestarts', 'VersionNT AND &Service = 3', 5810)"
Q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('ServiceRestartsOnError', 'VersionNT AND &Service = 3', 5820)"
mv "$STAGE/vellarix.msi" "$OUT"
echo "$OUT"
