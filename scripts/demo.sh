#!/usr/bin/env bash
# Sets up and builds the program, then runs it in demo/ with a configuration
# that writes every job to demo/job.out (a fresh machine has no printer).
# Send a job from another terminal:  printf 'hello\n' | nc -N 127.0.0.1 9100
# Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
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
echo "vellarix listens on port 9100; jobs go to $(pwd)/job.out"
exec ../build/vellarix
