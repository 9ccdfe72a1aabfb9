#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Runs EDK II's own build on a platform description with this repo on
# PACKAGES_PATH. Usage: edk2-build.sh [build arguments...]
# Defaults: -p ZqPlatformPkg/ZqPlatformPkg.dsc -a X64 -t $TOOL_CHAIN_TAG.
# The workspace (Conf/, Build/) lives in build/edk2 of the repo, never in the
# EDK II tree.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
EDK2="$("$REPO/scripts/setup-edk2.sh" | tail -1)"
TOOL_CHAIN_TAG="${TOOL_CHAIN_TAG:-GCC5}"

export WORKSPACE="${ZQ_EDK2_WORKSPACE:-$REPO/build/edk2}"
export PACKAGES_PATH="$EDK2:$REPO${ZQ_EXTRA_PACKAGES_PATH:+:$ZQ_EXTRA_PACKAGES_PATH}"
export EDK_TOOLS_PATH="$EDK2/BaseTools"
export PYTHON_COMMAND="${PYTHON_COMMAND:-python3}"
mkdir -p "$WORKSPACE"
cd "$WORKSPACE"

# edksetup.sh copies the Conf templates into $WORKSPACE/Conf on first use.
# It reads the positional parameters as its own options, so it gets none.
build_args=("$@")
set --
set +u
# shellcheck disable=SC1091
. "$EDK2/edksetup.sh" >/dev/null
set -u
set -- ${build_args[@]+"${build_args[@]}"}

if [ "$#" -eq 0 ]; then
  set -- -p ZqPlatformPkg/ZqPlatformPkg.dsc -b DEBUG -b RELEASE
fi
has_arch=0; has_tag=0
for a in "$@"; do
  case "$a" in -a|--arch) has_arch=1;; -t|--tagname) has_tag=1;; esac
done
extra=()
[ "$has_arch" = 1 ] || extra+=(-a X64)
[ "$has_tag" = 1 ] || extra+=(-t "$TOOL_CHAIN_TAG")
exec build "${extra[@]}" -n "${ZQ_BUILD_JOBS:-$(nproc)}" "$@"
