#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Installs every Debian package the project needs. Idempotent: when all
# packages are present it touches nothing and needs no network.
set -euo pipefail

PACKAGES=(
  build-essential g++ make cmake nasm uuid-dev python3 xz-utils
  curl gpgv dpkg-dev acpica-tools
  googletest
  qemu-system-x86 ovmf mtools dosfstools fdisk
  clang libclang-rt-14-dev llvm lld
  valgrind
  openssl efitools sbsigntool
  cpio
  swtpm swtpm-tools
  python3-yaml antlr4 python3-antlr4
)

# make lint's cspell and markdownlint-cli run on Node.js: Debian's, unless
# the machine has its own (NodeSource's nodejs ships npm itself and would
# clash with Debian's npm package).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PACKAGES+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup-deps: all packages present"
