#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# make lint: prepares the pinned tools (scripts/setup-lint.sh) and runs the
# checks of scripts/lint/lint.py on this tree with the configuration and
# scripts of the EDK II tree in use (scripts/setup-edk2.sh; EDK2_PATH
# honoured). Arguments name the checks to run (default: all).
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
EDK2="$("$REPO/scripts/setup-edk2.sh" | tail -1)"
TOOLS="$("$REPO/scripts/setup-lint.sh" "$EDK2" | tail -1)"
# The system interpreter: the YAML and ANTLR modules are Debian packages.
exec /usr/bin/python3 "$REPO/scripts/lint/lint.py" --edk2 "$EDK2" --tools "$TOOLS" "$@"
