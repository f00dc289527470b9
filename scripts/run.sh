#!/usr/bin/env bash
# Builds Quorvel Desktop, sets it up against a Quorvel server with init (as the
# installer does), then starts the desktop program.
#
#   scripts/run.sh <server-url>   use that server, with your own database
#                                 (~/.config/Quorvel/quorvel.db)
#   scripts/run.sh                the try-out: everything lives in build/trial/ (or
#                                 QUORVEL_TRIAL_DIR) and nothing of yours is touched:
#                                   build/trial/server/   the bundled dev server's state (account
#                                                         demo / password demo), kept across runs
#                                   build/trial/home/     the program's home, with its own database
#                                                         (home/.config/Quorvel/quorvel.db)
#                                   build/trial/home/Quorvel/   the folder to choose and back up
#
# Whatever this script starts it stops again when the desktop program ends.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"

if [ $# -gt 1 ] || [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  cat <<USAGE
Usage: scripts/run.sh [<server-url>]

Builds Quorvel Desktop, runs init against the Quorvel server at <server-url>
(for example https://quorvel.example.org/), which checks the server's health
endpoint and stores its base URL in the per-user database
(~/.config/Quorvel/quorvel.db), then starts the desktop program.

Without a URL it is a try-out that keeps to build/trial/ (QUORVEL_TRIAL_DIR):
it starts the bundled dev server on 127.0.0.1 (account "demo", password
"demo") with its state in build/trial/server/, so that the next run finds the
same server, gives the program build/trial/home/ as its home (its own database
there, never yours) and offers build/trial/home/Quorvel/ as the folder to back up.
It stops the dev server when the program ends.
USAGE
  exit 2
fi

# Only what the program, init and the dev server need; the tests are built by scripts/test.sh.
bash "$ROOT/scripts/build.sh" --target QuorvelDesktop init quorvel-dev-server

DEV_PID=""
DEV_LOG=""
stop_started() {
  if [ -n "$DEV_PID" ] && kill -0 "$DEV_PID" 2>/dev/null; then
    echo "Stopping the dev server (pid $DEV_PID)."
    kill "$DEV_PID" 2>/dev/null || true
    wait "$DEV_PID" 2>/dev/null || true
  fi
  [ -n "$DEV_LOG" ] && rm -f "$DEV_LOG"
  return 0
}
trap stop_started EXIT
trap 'exit 130' INT TERM

if [ $# -eq 1 ]; then
  SERVER_URL="$1"
else
  TRIAL_DIR="${QUORVEL_TRIAL_DIR:-$BUILD_DIR/trial}"
  mkdir -p "$TRIAL_DIR/server" "$TRIAL_DIR/home/Quorvel"
  TRIAL_DIR="$(cd "$TRIAL_DIR" && pwd)"
  DEV_LOG="$(mktemp)"
  "$BUILD_DIR/tests/support/quorvel-dev-server" "${QUORVEL_DEV_PORT:-0}" --state "$TRIAL_DIR/server" \
    >"$DEV_LOG" 2>&1 &
  DEV_PID=$!
  SERVER_URL=""
  for _ in $(seq 1 100); do
    SERVER_URL="$(sed -n 's/^Quorvel dev server listening on \(http[^ ]*\).*/\1/p' "$DEV_LOG")"
    [ -n "$SERVER_URL" ] && break
    if ! kill -0 "$DEV_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$SERVER_URL" ]; then
    echo "The dev server did not start:" >&2
    cat "$DEV_LOG" >&2
    exit 1
  fi
  echo "Started the dev server at $SERVER_URL (pid $DEV_PID); account demo, password demo."
  echo "Its state is kept in $TRIAL_DIR/server."
  # The trial asks the dev server for the public address too, so it needs no outside network.
  export QUORVEL_IP_LOOKUP_URL="$SERVER_URL/ip"
  # The program and init find their database under the home folder: the trial's own.
  export HOME="$TRIAL_DIR/home"
  echo "The try-out's database: $HOME/.config/Quorvel/quorvel.db"
  echo "The folder to choose and back up: $HOME/Quorvel"
fi

echo "Setting up the database for $SERVER_URL with init."
set +e
"$BUILD_DIR/initialize/init" "$SERVER_URL"
INIT_CODE=$?
set -e
if [ $INIT_CODE -ne 0 ]; then
  echo "init failed (exit code $INIT_CODE); not starting the desktop program." >&2
  exit $INIT_CODE
fi

echo "Starting Quorvel Desktop."
set +e
"$BUILD_DIR/desktop/QuorvelDesktop"
APP_CODE=$?
set -e
echo "Quorvel Desktop ended (exit code $APP_CODE)."
exit $APP_CODE
