#!/bin/sh
# Installs the Corvane guest agent from this folder as a system service.
# Usage: sudo sh install.sh [--user NAME]
# NAME receives files sent from the Mac while no desktop session is active.
set -e
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/corvane-agent" install "$@"
