#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Runs EDK II's own build on a platform description with this repo on
# PACKAGES_PATH. Usage: edk2-build.sh [build arguments...]
# Each of these is added unless the arguments give its option:
#   -p ZqPlatformPkg/ZqPlatformPkg.dsc  -b DEBUG -b RELEASE  -a X64
#   -t <tag of scripts/edk2-tag.sh>     -n $ZQ_BUILD_JOBS (default nproc)
#   -D CUSTOM_STACK_CHECK_LIB=$CUSTOM_STACK_CHECK_LIB when that is set in the
#      environment (STATIC or DYNAMIC: MdePkg/MdeLibs.dsc.inc's stack cookie
#      checks, from edk2-stable202502 on)
# The workspace (Conf/, Build/) is ZQ_EDK2_WORKSPACE (default build/edk2 of
# the repo), never the EDK II tree, which is shared between clones and
# concurrent builds.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
EDK2="$("$REPO/scripts/setup-edk2.sh" | tail -1)"
TOOL_CHAIN_TAG="$("$REPO/scripts/edk2-tag.sh" "$EDK2")"

export WORKSPACE="${ZQ_EDK2_WORKSPACE:-$REPO/build/edk2}"
export PACKAGES_PATH="$EDK2:$REPO${ZQ_EXTRA_PACKAGES_PATH:+:$ZQ_EXTRA_PACKAGES_PATH}"
export EDK_TOOLS_PATH="$EDK2/BaseTools"
export PYTHON_COMMAND="${PYTHON_COMMAND:-python3}"
# BuildEnv takes the first Conf/ on PACKAGES_PATH when the workspace has
# none yet, and EDK II's tree ships one: named here, Conf/ (BuildEnv.sh,
# the templates, build's .cache) is always the workspace's own.
export CONF_PATH="$WORKSPACE/Conf"
mkdir -p "$CONF_PATH"
cd "$WORKSPACE"

# edksetup.sh reads the positional parameters as its own options: it gets
# only --reconfig, so Conf/ always holds the templates of the tree in use
# (a workspace may have been built from another one before).
build_args=("$@")
set -- --reconfig
set +u
# shellcheck disable=SC1091
. "$EDK2/edksetup.sh" >/dev/null
set -u
set -- ${build_args[@]+"${build_args[@]}"}

has() {
  local a
  for a in "${build_args[@]+"${build_args[@]}"}"; do
    for opt in "$@"; do
      case "$a" in "$opt"|"$opt"=*) return 0 ;; esac
    done
  done
  return 1
}
defaults=()
has -p --platform || defaults+=(-p ZqPlatformPkg/ZqPlatformPkg.dsc)
has -b --buildtarget || defaults+=(-b DEBUG -b RELEASE)
has -a --arch || defaults+=(-a X64)
has -t --tagname || defaults+=(-t "$TOOL_CHAIN_TAG")
has -n --thread-number || defaults+=(-n "${ZQ_BUILD_JOBS:-$(nproc)}")
if [ -n "${CUSTOM_STACK_CHECK_LIB:-}" ]; then
  given=0
  for a in "${build_args[@]+"${build_args[@]}"}"; do
    case "$a" in *CUSTOM_STACK_CHECK_LIB=*) given=1 ;; esac
  done
  [ "$given" = 1 ] || defaults+=(-D "CUSTOM_STACK_CHECK_LIB=$CUSTOM_STACK_CHECK_LIB")
fi
exec build "${defaults[@]}" "$@"
