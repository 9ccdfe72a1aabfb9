#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Prints the toolchain tag to build with on an EDK II tree (default: the one
# of scripts/setup-edk2.sh): TOOL_CHAIN_TAG when set; otherwise GCC5 where
# the tree's tools_def has GCC5 and not GCC (EDK II before GCC took GCC5's
# place, e.g. 2022.11), else GCC (2025.02 has both, GCC5 kept as an alias
# on its way out).
set -euo pipefail
if [ -n "${TOOL_CHAIN_TAG:-}" ]; then
  echo "$TOOL_CHAIN_TAG"
  exit 0
fi
TREE="${1:-$("$(dirname "$0")/setup-edk2.sh" | tail -1)}"
DEFS="$TREE/BaseTools/Conf/tools_def.template"
if [ ! -f "$DEFS" ]; then
  echo "edk2-tag: $DEFS missing" >&2
  exit 1
fi
if grep -q '^\*_GCC5_' "$DEFS" && ! grep -q '^\*_GCC_' "$DEFS"; then
  echo GCC5
else
  echo GCC
fi
