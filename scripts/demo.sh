#!/usr/bin/env bash
# Installs what the program needs, builds the program and its two modules
# (the printer and the desktop) and nothing else (no test, benchmark or
# tool), then runs it in demo/ with a configuration that writes every job to
# demo/job.out (a fresh machine has no printer). The build directory is the
# tests' one (build/): scripts/test.sh later builds the rest into it.
# Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --packages=program --target=vellarix build
mkdir -p demo
if [[ ! -f demo/Vellarix.Ini ]]; then
  cat > demo/Vellarix.Ini <<'INI'
[Sock]
Port=9100
TimeOut=60
FileName=job.out
FileNameFirst=header.txt
FileNameLast=trailer.txt
INI
fi
cd demo
cat <<EOF
vellarix listens on port 9100; each job goes to $(pwd)/job.out
(framed by header.txt and trailer.txt, which the first job creates empty here).
Send a job from another terminal, then look at it:
    printf 'hello\\n' | nc -N 127.0.0.1 9100
    cat $(pwd)/job.out
Configuration: $(pwd)/Vellarix.Ini (every key: README.md and the manual page doc/vellarix.1).
Stop it with Ctrl+C.
EOF
exec ../build/vellarix
