#!/usr/bin/env bash
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Builds the emulated platform's firmware: OVMF X64 (DEBUG, SMM_REQUIRE=TRUE,
# 4 MiB flash layout) from the EDK II tree of scripts/setup-edk2.sh, with
# RescueHotkeyDxe in its DXE firmware volume and the components listed in
# tests/firmware/ovmf-extra.txt.
#
# Nothing of EDK II is copied into the repo: the platform description and
# flash layout are generated from OvmfPkgX64.dsc/.fdf into the build
# workspace. Changes made to them:
#   * output directory Build/ZqOvmfX64, flash layout ZqOvmf/ZqOvmfX64.fdf;
#   * the package's drivers come in as a platform takes them, by the
#     package's include files (ZqPlatformPkg/ZqPlatform*.inc: defines,
#     library defaults, fixed PCDs, components, and the DXEFV and Standalone
#     MM .fdf lines), under OVMF's own SMM_REQUIRE/STANDALONE_MM_ENABLE;
#   * the other DXE/SMM/MM lines of ovmf-extra.txt (test tools) are built and
#     placed in DXEFV (SMM drivers sit there next to the SMM core, as in
#     OvmfPkgX64.fdf); APP lines are built only;
#   * the compressed main FV is ended below the platform's flash data area
#     (physical 0xFFF1D000, 4 KiB) and that area is an empty, erased region
#     of its own, so no build can ever place firmware bytes there;
#   * network stack, secure boot and TPM are left out (the tests need none).
#
# ZQ_OVMF_SECURE_BOOT=1 builds the Secure Boot variant instead: the same
# platform and flash layout with SECURE_BOOT_ENABLE=TRUE (image verification
# on LoadImage, authenticated variables, CryptoPkg's OpenSSL) and images
# from fixed disks that fail verification loaded but refused (see below);
# default output build/ovmf-sb and a workspace of its own
# (ovmf-workspace-sb), so both variants stay incremental side by side. Its
# platform files and build output are named ZqOvmfSb, so one workspace given
# by ZQ_OVMF_WORKSPACE holds both variants apart too.
#
# ZQ_OVMF_STANDALONE_MM=1 builds the Standalone MM variant (EDK II trees
# whose OvmfPkgX64.dsc knows STANDALONE_MM_ENABLE, 2026.05 on): the same
# platform with STANDALONE_MM_ENABLE=TRUE, the MM core loaded from PEI and
# MM_STANDALONE drivers; the MM lines of ovmf-extra.txt go into DXEFV in
# place of the SMM ones. Default output build/ovmf-mm, workspace
# ovmf-workspace-mm, platform files and build output ZqOvmfMm. It boots
# under QEMU 7.2 only with a 32 MiB TSEG
# (-global mch.extended-tseg-mbytes=32): with the default 16 MiB the
# variable driver runs out of MMRAM.
#
# Outputs (stable paths, default build/ovmf, override with ZQ_OVMF_OUT):
#   OVMF_CODE.fd   code image, 0x37C000 bytes, mapped to end at 4 GiB
#   OVMF_VARS.fd   variable store template, 0x84000 bytes
#   <BaseName>.efi every module named here or in ovmf-extra.txt, plus Shell.efi
#   esp-shell      "Shell.efi" when the image boots no shell by itself
#   build.log      the EDK II build output of the last run
# The EDK II workspace (Build/ and the generated platform files) sits next to
# the cached EDK II tree, ~/.cache/zq-platform/edk2-<version>/ovmf-workspace
# (build/edk2-ovmf with an EDK2_PATH of one's own; ZQ_OVMF_WORKSPACE
# overrides), so rebuilds, also from a fresh clone, are incremental; a stamp
# of all inputs in the output folder makes an unchanged rerun return at once.
# Jobs: ZQ_BUILD_JOBS (default nproc). Concurrent invocations serialise on a
# lock in the workspace.
#
# Boot it with:
#   qemu-system-x86_64 -machine q35,smm=on -m 1G -accel tcg \
#     -global ICH9-LPC.disable_s3=1 \
#     -global driver=cfi.pflash01,property=secure,value=on \
#     -drive if=pflash,format=raw,unit=0,readonly=on,file=build/ovmf/OVMF_CODE.fd \
#     -drive if=pflash,format=raw,unit=1,file=<copy of OVMF_VARS.fd> \
#     -debugcon file:debug.log -global isa-debugcon.iobase=0x402
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
SECURE_BOOT="${ZQ_OVMF_SECURE_BOOT:-0}"
STANDALONE_MM="${ZQ_OVMF_STANDALONE_MM:-0}"
case "$SECURE_BOOT" in
  0) VARIANT=""; SB_ENABLE=FALSE; PLAT_NAME=ZqOvmf ;;
  1) VARIANT="-sb"; SB_ENABLE=TRUE; PLAT_NAME=ZqOvmfSb ;;
  *) echo "build-ovmf: ZQ_OVMF_SECURE_BOOT must be 0 or 1" >&2; exit 1 ;;
esac
case "$STANDALONE_MM" in
  0) MM_ENABLE=FALSE; MM_KIND=SMM ;;
  1) MM_ENABLE=TRUE; MM_KIND=MM
     [ "$SECURE_BOOT" = 0 ] || { echo "build-ovmf: one variant at a time (secure boot or Standalone MM)" >&2; exit 1; }
     VARIANT="-mm"; PLAT_NAME=ZqOvmfMm ;;
  *) echo "build-ovmf: ZQ_OVMF_STANDALONE_MM must be 0 or 1" >&2; exit 1 ;;
esac
# --- Variants of the test platform by PCD (ZQ_OVMF_PCDS) ---
# ZQ_OVMF_PCDS: space-separated TokenSpace.PcdName=value items, each passed
# to the EDK II build as --pcd, so that a variant differs from the plain
# platform in PCDs only (e.g. gZqPlatformPkgTokenSpaceGuid.PcdMemoryMapHandoffPolicy=1).
# They are part of the stamp. Each variant wants an output folder of its own
# (ZQ_OVMF_OUT; by default the plain one's name with the items' hash
# appended) and shares the workspace, so switching variants rebuilds only
# the modules that read those PCDs, and the flash images.
PCD_ARGS=()
for item in ${ZQ_OVMF_PCDS:-}; do
  if [[ ! "$item" =~ ^[A-Za-z_][A-Za-z0-9_]*\.[A-Za-z_][A-Za-z0-9_]*=[^[:space:]]+$ ]]; then
    echo "build-ovmf: ZQ_OVMF_PCDS item '$item' is not TokenSpace.PcdName=value" >&2
    exit 1
  fi
  PCD_ARGS+=(--pcd "$item")
done
PCD_TAG=""
[ -z "${ZQ_OVMF_PCDS:-}" ] || PCD_TAG="-pcd-$(echo "$ZQ_OVMF_PCDS" | sha256sum | cut -c1-8)"
# --- Performance recording (ZQ_OVMF_PERF) ---
# ZQ_OVMF_PERF=1: EDK II's performance recording on (the DXE, SMM and MM
# cores' PerformanceLib instances, PcdPerformanceLibraryPropertyMask 0x29, below) and
# FirmwarePerformanceDxe in DXEFV, which publishes the records in the boot
# performance table of the ACPI FPDT.
# ZQ_OVMF_PERF=baseline: the same without the package's own drivers (its
# test tools stay), to time the boot without them. Like ZQ_OVMF_PCDS, it
# shares the workspace and platform name, so switching rebuilds only the
# modules that link a PerformanceLib, and the flash images.
PERF="${ZQ_OVMF_PERF:-0}"
case "$PERF" in
  0) PERF_TAG="" ;;
  1) PERF_TAG="-perf" ;;
  baseline) PERF_TAG="-perf-baseline" ;;
  *) echo "build-ovmf: ZQ_OVMF_PERF must be 0, 1 or baseline" >&2; exit 1 ;;
esac

OUT="${ZQ_OVMF_OUT:-$REPO/build/ovmf$VARIANT$PERF_TAG$PCD_TAG}"
EXTRA="$REPO/tests/firmware/ovmf-extra.txt"
TARGET=DEBUG
CACHE_ROOT="${ZQ_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zq-platform}"

EDK2="$("$REPO/scripts/setup-edk2.sh" | tail -1)"
TAG="$("$REPO/scripts/edk2-tag.sh" "$EDK2")"
if [ "$STANDALONE_MM" = 1 ] && ! grep -q 'STANDALONE_MM_ENABLE' "$EDK2/OvmfPkg/OvmfPkgX64.dsc"; then
  echo "build-ovmf: this EDK II ($EDK2) has no Standalone MM for OvmfPkgX64" >&2
  exit 1
fi

# The workspace outlives the clone: next to the cached EDK II tree it came
# from (keyed by its version), or in build/ for an EDK2_PATH of one's own.
case "$EDK2" in
  "$CACHE_ROOT"/*) DEFAULT_WS="$(dirname "$EDK2")/ovmf-workspace$VARIANT" ;;
  *) DEFAULT_WS="$REPO/build/edk2-ovmf$VARIANT" ;;
esac
WS="${ZQ_OVMF_WORKSPACE:-$DEFAULT_WS}"

mkdir -p "$OUT" "$WS"
exec 9>"$WS/.lock"
flock 9

# Components: kind and .inf path (relative to the repo or an EDK II package).
COMPONENTS=(
  "DXE ZqPlatformPkg/RescueHotkeyDxe/RescueHotkeyDxe.inf"
  "APP ZqPlatformPkg/Application/SampleRecoveryLoader/SampleRecoveryLoader.inf"
)
if [ -f "$EXTRA" ]; then
  while IFS= read -r line; do
    line="${line%%#*}"
    read -r kind path _ <<<"$line" || true
    [ -n "${kind:-}" ] || continue
    case "$kind" in
      DXE|APP) COMPONENTS+=("$kind $path") ;;
      # MM drivers of the other model are left out.
      SMM|MM) [ "$kind" = "$MM_KIND" ] && COMPONENTS+=("$kind $path") ;;
      *) echo "build-ovmf: $EXTRA: unknown kind '$kind' (DXE, SMM, MM or APP)" >&2; exit 1 ;;
    esac
  done <"$EXTRA"
fi
if [ "$PERF" = baseline ]; then
  KEPT=()
  for c in "${COMPONENTS[@]}"; do
    case "$c" in
      "APP "*|*" ZqPlatformPkg/Test/"*) KEPT+=("$c") ;;
      *" ZqPlatformPkg/"*) ;;
      *) KEPT+=("$c") ;;
    esac
  done
  COMPONENTS=("${KEPT[@]}")
fi
for c in "${COMPONENTS[@]}"; do
  inf="${c#* }"
  if [ ! -f "$REPO/$inf" ] && [ ! -f "$EDK2/$inf" ]; then
    echo "build-ovmf: component $inf does not exist" >&2
    exit 1
  fi
done

# Stamp of every input: the EDK II tree, this recipe, the component list and
# the sources of the package and of every listed component.
stamp_inputs() {
  {
    echo "$EDK2 $TAG $TARGET secure-boot=$SECURE_BOOT standalone-mm=$STANDALONE_MM"
    echo "pcds=${ZQ_OVMF_PCDS:-} perf=$PERF"
    # Contents only: make runs this recipe by a relative path, CTest by an
    # absolute one, and both must see the same stamp.
    sha256sum <"$0"
    [ -f "$EXTRA" ] && sha256sum <"$EXTRA"
    dirs=("$REPO/ZqPlatformPkg")
    for c in "${COMPONENTS[@]}"; do
      inf="${c#* }"
      [ -f "$REPO/$inf" ] && dirs+=("$(dirname "$REPO/$inf")")
    done
    find "${dirs[@]}" -type f ! -name '*.pyc' -print0 | sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}
STAMP="$(stamp_inputs)"

# --- Hardening (ZQ_OVMF_HARDENED) -------------------------------------------
# ZQ_OVMF_HARDENED=1 (the default) builds every variant (Traditional SMM,
# Standalone MM, Secure Boot) with EDK II's memory protections, so that the
# drivers and the test tools are shown to work where a fault in them would
# stop the machine:
#   PcdHeapGuardPropertyMask 0x0F      page and pool guard, UEFI and SMM
#   PcdHeapGuardPageType     0x7E      loader, boot- and runtime-services code/data
#   PcdHeapGuardPoolType     0x54      loader, boot- and runtime-services data
#   PcdNullPointerDetectionPropertyMask 0x03   page 0 unmapped, UEFI and SMM
#   PcdCpuStackGuard         TRUE      guard page below the UEFI stack (SMM's
#                                      PcdCpuSmmStackGuard is TRUE already)
#   PcdSetNxForStack         TRUE      (OvmfPkgX64.dsc: a dynamic default,
#                                      which QEMU's opt/ovmf/PcdSetNxForStack
#                                      may still override)
#   PcdDxeNxMemoryProtectionPolicy 0x7FD5  no-execute for every data type
#   PcdImageProtectionPolicy 0x03      code read-only, data no-execute for images
#                                      from firmware volumes and elsewhere
# Left out: the freed-memory guard (BIT4 of the mask, 0x1C): with it,
# 2026.05's OVMF stops in CpuDxe before any of the platform's drivers loads.
# Every name is in MdeModulePkg.dec of 2022.11, 2025.02 and 2026.05, in the
# same PCD sections; OvmfPkgX64.dsc sets only PcdSetNxForStack (FALSE, in
# [PcdsDynamicDefault]), and the sections appended below override it.
# ZQ_OVMF_HARDENED=0 builds the plain platform. The two are different
# platforms in the workspace (the plain one's name ends in Plain), so both
# stay built and switching is incremental; the stamp tells which one the
# output folder holds, and OUT/hardening names its settings.
HARDENED="${ZQ_OVMF_HARDENED:-1}"
HARDENING_PCDS=(
  "PcdsFixedAtBuild gEfiMdeModulePkgTokenSpaceGuid.PcdHeapGuardPropertyMask|0x0F"
  "PcdsFixedAtBuild gEfiMdeModulePkgTokenSpaceGuid.PcdHeapGuardPageType|0x7E"
  "PcdsFixedAtBuild gEfiMdeModulePkgTokenSpaceGuid.PcdHeapGuardPoolType|0x54"
  "PcdsFixedAtBuild gEfiMdeModulePkgTokenSpaceGuid.PcdNullPointerDetectionPropertyMask|0x03"
  "PcdsFixedAtBuild gEfiMdeModulePkgTokenSpaceGuid.PcdCpuStackGuard|TRUE"
  "PcdsFixedAtBuild gEfiMdeModulePkgTokenSpaceGuid.PcdDxeNxMemoryProtectionPolicy|0x7FD5"
  "PcdsFixedAtBuild gEfiMdeModulePkgTokenSpaceGuid.PcdImageProtectionPolicy|0x03"
  "PcdsDynamicDefault gEfiMdeModulePkgTokenSpaceGuid.PcdSetNxForStack|TRUE"
)
# 2022.11's SMM core faults under SMM heap guard: an SMM exception at a
# guard page in the core's own CopyMem (PiSmmCore.dll) during
# SmmEndOfDxeHandler, so on that release the guard covers UEFI only (0x03;
# with it the SMM scenarios pass there); the other protections stay.
case "$EDK2" in
  */edk2-2022.11*) HARDENING_PCDS[0]="PcdsFixedAtBuild gEfiMdeModulePkgTokenSpaceGuid.PcdHeapGuardPropertyMask|0x03" ;;
esac
case "$HARDENED" in
  1) ;;
  0) PLAT_NAME="${PLAT_NAME}Plain"; HARDENING_PCDS=() ;;
  *) echo "build-ovmf: ZQ_OVMF_HARDENED must be 0 or 1" >&2; exit 1 ;;
esac
STAMP="$(printf '%s hardened=%s\n' "$STAMP" "$HARDENED" | sha256sum | cut -d' ' -f1)"
# harden_dsc DSC: append the settings to the generated platform description
# and record them in OUT/hardening.
harden_dsc() {
  local item section=""
  : >"$OUT/hardening"
  [ "$HARDENED" = 1 ] || { echo "plain" >"$OUT/hardening"; return 0; }
  printf '\n# Memory protections of the hardened build (ZQ_OVMF_HARDENED=1).\n' >>"$1"
  for item in "${HARDENING_PCDS[@]}"; do
    [ "${item%% *}" = "$section" ] || { section="${item%% *}"; printf '[%s]\n' "$section" >>"$1"; }
    printf '  %s\n' "${item#* }" >>"$1"
    echo "${item#* }" >>"$OUT/hardening"
  done
  echo "build-ovmf: hardened (EDK II memory protections; ZQ_OVMF_HARDENED=0 for the plain build)"
}
# --- end of hardening --------------------------------------------------------
if [ -f "$OUT/.stamp" ] && [ "$(cat "$OUT/.stamp")" = "$STAMP" ] && [ -f "$OUT/OVMF_CODE.fd" ]; then
  echo "build-ovmf: up to date ($OUT)"
  exit 0
fi
rm -f "$OUT/.stamp"

# Generate the platform files.
PLAT="$WS/$PLAT_NAME"
mkdir -p "$PLAT"
python3 - "$EDK2" "$PLAT" "$SB_ENABLE" "$REPO" "${COMPONENTS[@]}" <<'PY'
import re, sys
edk2, plat, secure_boot, repo = sys.argv[1], sys.argv[2], sys.argv[3] == 'TRUE', sys.argv[4]
name = plat.rstrip('/').rsplit('/', 1)[-1]
comps = [c.split(' ', 1) for c in sys.argv[5:]]

def must_sub(pattern, repl, text, what):
    new, n = re.subn(pattern, repl, text, count=1, flags=re.M)
    if n != 1:
        sys.exit('build-ovmf: cannot patch %s (%r not found)' % (what, pattern))
    return new

# Includes without a directory are relative to the original file's folder.
def fix_includes(text):
    return re.sub(r'^(\s*!include\s+)([^/\s]+)$', r'\1OvmfPkg/\2', text, flags=re.M)

dsc = fix_includes(open(edk2 + '/OvmfPkg/OvmfPkgX64.dsc').read())
dsc = must_sub(r'^(\s*OUTPUT_DIRECTORY\s*=).*$', r'\1 Build/%sX64' % name, dsc, 'dsc output')
# The package's drivers come in by its include files, at the places its
# README names: the defines in [Defines] after the platform's own switches,
# the library defaults after MdeLibs.dsc.inc, the PCDs and components in
# sections of their own below, the .fdf lines in DXEFV.
PKG_INC = 'ZqPlatformPkg/'
dsc = must_sub(r'^(!include NetworkPkg/NetworkDefines\.dsc\.inc\n)',
               r'\1!include %sZqPlatformDefines.dsc.inc\n' % PKG_INC, dsc, 'dsc defines')
dsc = must_sub(r'^(!include MdePkg/MdeLibs\.dsc\.inc\n)',
               r'\1!include %sZqPlatformLibs.dsc.inc\n' % PKG_INC, dsc, 'dsc libraries')
# Components the include files bring are not listed a second time.
pkg_infs = set(re.findall(r'^\s*(ZqPlatformPkg/\S+\.inf)\s*$',
                          open(repo + '/ZqPlatformPkg/ZqPlatformComponents.dsc.inc').read(), flags=re.M))
comps = [(kind, path) for kind, path in comps if path not in pkg_infs]
dsc = must_sub(r'^(\s*FLASH_DEFINITION\s*=).*$', r'\1 %s/ZqOvmfX64.fdf' % name, dsc, 'dsc fdf')
# Debian's patches make the Shell consult the secure-boot state, a library
# that OvmfPkgX64.dsc maps only when secure boot is built in.
dsc += ('\n[LibraryClasses]\n'
        '  SecureBootVariableLib|SecurityPkg/Library/SecureBootVariableLib/SecureBootVariableLib.inf\n'
        '  PlatformPKProtectionLib|SecurityPkg/Library/PlatformPKProtectionLibVarPolicy/PlatformPKProtectionLibVarPolicy.inf\n')
if secure_boot:
    # An image from a fixed disk that fails verification is loaded but
    # refused (LoadImage: EFI_SECURITY_VIOLATION and a handle the caller
    # must unload), as UEFI describes a security violation; EDK II's default
    # (0x04) would refuse to load it at all (EFI_ACCESS_DENIED, no handle).
    dsc += ('\n[PcdsFixedAtBuild]\n'
            '  gEfiSecurityPkgTokenSpaceGuid.PcdFixedMediaImageVerificationPolicy|0x03\n')
dsc += ('\n[PcdsFixedAtBuild]\n'
        '!include %sZqPlatformFixedPcds.dsc.inc\n' % PKG_INC)
dsc += ('\n# Platform components of this project: the package\'s drivers, then the\n'
        '# test tools.\n[Components]\n!include %sZqPlatformComponents.dsc.inc\n' % PKG_INC)
dsc += ''.join('  %s\n' % path for kind, path in comps)
open(plat + '/ZqOvmfX64.dsc', 'w').write(dsc)

# Flash layout, 4 MiB: the code image spans 0xFFC84000..0xFFFFFFFF (FD offset
# 0x84000 on), so the data area at 0xFFF1D000 is code offset 0x299000 and FD
# offset 0x31D000. The compressed FV ends there; SEC finds it by scanning down
# from SECFV page by page, so the gap above it is harmless.
DATA_CODE_OFF = 0xFFF1D000 - 0xFFC84000
fdf = fix_includes(open(edk2 + '/OvmfPkg/OvmfPkgX64.fdf').read())
fdf = must_sub(r'^\$\(VARS_SIZE\)\|\$\(FVMAIN_SIZE\)\nFV = FVMAIN_COMPACT\n',
               '$(VARS_SIZE)|0x%X\nFV = FVMAIN_COMPACT\n\n'
               '# Flash data area of the platform (erased; written by the tools that\n'
               '# provision a machine).\n0x%X|0x1000\n' % (DATA_CODE_OFF, 0x84000 + DATA_CODE_OFF),
               fdf, 'FD.OVMF main FV')
fdf = must_sub(r'^0x00000000\|\$\(FVMAIN_SIZE\)\nFV = FVMAIN_COMPACT\n',
               '0x00000000|0x%X\nFV = FVMAIN_COMPACT\n\n0x%X|0x1000\n' % (DATA_CODE_OFF, DATA_CODE_OFF),
               fdf, 'FD.OVMF_CODE main FV')
# Built without the network stack. 2025.02's OvmfPkgX64.fdf names the
# virtio-net driver outside its network condition while the .dsc only builds
# it with the stack (2022.11 keeps both under NETWORK_ENABLE), so the line
# goes wherever it stands.
fdf = re.sub(r'^\s*INF\s+OvmfPkg/VirtioNetDxe/VirtioNet\.inf\s*\n', '', fdf, flags=re.M)
infs = ('!include %sZqPlatformDxe.fdf.inc\n!include %sZqPlatformStandaloneMm.fdf.inc\n'
        % (PKG_INC, PKG_INC))
infs += ''.join('INF  %s\n' % path for kind, path in comps if kind in ('DXE', 'SMM', 'MM'))
fdf = must_sub(r'^\[FV\.FVMAIN_COMPACT\]',
               '# Platform drivers of this project (DXEFV).\n' + infs.replace('\\', '\\\\')
               + '\n[FV.FVMAIN_COMPACT]', fdf, 'end of DXEFV')
# The INF lines above must land in DXEFV: check the section they follow.
head = fdf[:fdf.index('# Platform drivers of this project')]
if head.rfind('[FV.DXEFV]') < head.rfind('[FV.'):
    sys.exit('build-ovmf: DXEFV is not the section before FVMAIN_COMPACT')
open(plat + '/ZqOvmfX64.fdf', 'w').write(fdf)
PY
harden_dsc "$PLAT/ZqOvmfX64.dsc"
if [ "$PERF" != 0 ]; then
  cat >>"$PLAT/ZqOvmfX64.dsc" <<'DSC'

# Performance recording (ZQ_OVMF_PERF).
[LibraryClasses.common.DXE_CORE]
  PerformanceLib|MdeModulePkg/Library/DxeCorePerformanceLib/DxeCorePerformanceLib.inf
[LibraryClasses.common.DXE_DRIVER, LibraryClasses.common.DXE_RUNTIME_DRIVER, LibraryClasses.common.UEFI_DRIVER, LibraryClasses.common.UEFI_APPLICATION]
  PerformanceLib|MdeModulePkg/Library/DxePerformanceLib/DxePerformanceLib.inf
[LibraryClasses.common.SMM_CORE]
  PerformanceLib|MdeModulePkg/Library/SmmCorePerformanceLib/SmmCorePerformanceLib.inf
[LibraryClasses.common.DXE_SMM_DRIVER]
  PerformanceLib|MdeModulePkg/Library/SmmPerformanceLib/SmmPerformanceLib.inf
[LibraryClasses.common.MM_CORE_STANDALONE]
  PerformanceLib|MdeModulePkg/Library/SmmCorePerformanceLib/StandaloneMmCorePerformanceLib.inf
[LibraryClasses.common.MM_STANDALONE]
  PerformanceLib|MdeModulePkg/Library/SmmPerformanceLib/StandaloneMmPerformanceLib.inf
[PcdsFixedAtBuild]
  # On (BIT0), without driver-binding Supported() and Stop() records (BIT3,
  # BIT5): BDS tries every driver on every controller, thousands of records
  # that would crowd out the rest.
  gEfiMdePkgTokenSpaceGuid.PcdPerformanceLibraryPropertyMask|0x29
  gEfiMdeModulePkgTokenSpaceGuid.PcdEdkiiFpdtStringRecordEnableOnly|TRUE
  # Room for the records after end of DXE (BDS's connects, with device
  # paths) and the SMM ones added at ready-to-boot: EDK II's 192 KiB drop
  # the SMM records. The table is reserved memory, so OVMF's bin for it
  # grows too, or the first boot of each variable store resets.
  gEfiMdeModulePkgTokenSpaceGuid.PcdExtFpdtBootRecordPadSize|0x80000
  gEmbeddedTokenSpaceGuid.PcdMemoryTypeEfiReservedMemoryType|0x180
[Components]
  MdeModulePkg/Universal/Acpi/FirmwarePerformanceDataTableDxe/FirmwarePerformanceDxe.inf
DSC
  sed -i 's|^# Platform drivers of this project (DXEFV)\.$|INF  MdeModulePkg/Universal/Acpi/FirmwarePerformanceDataTableDxe/FirmwarePerformanceDxe.inf\n&|' "$PLAT/ZqOvmfX64.fdf"
  grep -q '^INF  MdeModulePkg/Universal/Acpi/FirmwarePerformanceDataTableDxe/' "$PLAT/ZqOvmfX64.fdf" \
    || { echo "build-ovmf: cannot place FirmwarePerformanceDxe in DXEFV" >&2; exit 1; }
  echo "build-ovmf: performance recording on ($PERF)"
fi

LOG="$OUT/build.log"
echo "build-ovmf: building OVMF ($TARGET, SMM, Standalone MM $MM_ENABLE, secure boot $SB_ENABLE, performance $PERF${ZQ_OVMF_PCDS:+, PCDs $ZQ_OVMF_PCDS}) with ${ZQ_BUILD_JOBS:-$(nproc)} jobs -> $LOG"
start=$(date +%s)
if ! ZQ_EDK2_WORKSPACE="$WS" "$REPO/scripts/edk2-build.sh" \
      -p "$PLAT_NAME/ZqOvmfX64.dsc" -b "$TARGET" \
      -D FD_SIZE_4MB -D SMM_REQUIRE=TRUE -D NETWORK_ENABLE=FALSE \
      -D STANDALONE_MM_ENABLE=$MM_ENABLE -D SECURE_BOOT_ENABLE=$SB_ENABLE -D TPM1_ENABLE=FALSE -D TPM2_ENABLE=FALSE \
      -D BUILD_SHELL=TRUE -D ZQ_FLASH_DATA_AREA_BASE=0xFFF1D000 \
      ${PCD_ARGS[@]+"${PCD_ARGS[@]}"} >"$LOG" 2>&1; then
  tail -60 "$LOG" >&2
  echo "build-ovmf: EDK II build failed, see $LOG" >&2
  exit 1
fi
echo "build-ovmf: built in $(( $(date +%s) - start )) s"

# Installed by rename, so a test reading an output never sees half a file.
install_out() {
  cp "$1" "$OUT/.$(basename "$1").tmp"
  mv -f "$OUT/.$(basename "$1").tmp" "$OUT/$(basename "$1")"
}
BUILD="$WS/Build/${PLAT_NAME}X64/${TARGET}_${TAG}"
install_out "$BUILD/FV/OVMF_CODE.fd"
install_out "$BUILD/FV/OVMF_VARS.fd"
for c in "${COMPONENTS[@]}"; do
  inf="${c#* }"
  f="$REPO/$inf"; [ -f "$f" ] || f="$EDK2/$inf"
  base="$(sed -n 's/^\s*BASE_NAME\s*=\s*\([^ \r]*\).*/\1/p' "$f" | head -1)"
  install_out "$BUILD/X64/$base.efi"
done
[ -f "$BUILD/X64/Shell.efi" ] && install_out "$BUILD/X64/Shell.efi"
# From 2026.05 on, OVMF registers its built-in shell as an application
# (LOAD_OPTION_CATEGORY_APP): the boot manager menu offers it, but BDS no
# longer boots it by itself. esp-shell then names the shell that the tests
# put on the ESP as the removable-media boot file (tests/firmware/zqfw).
rm -f "$OUT/esp-shell"
if [ -f "$OUT/Shell.efi" ] && python3 - "$EDK2/OvmfPkg/Library/PlatformBootManagerLib/BdsPlatform.c" <<'PY'
import re, sys
src = open(sys.argv[1], errors='replace').read()
sys.exit(0 if re.search(r'L"EFI Internal Shell",\s*[^;]*LOAD_OPTION_CATEGORY_APP', src) else 1)
PY
then
  echo Shell.efi >"$OUT/esp-shell"
fi

# The flash data area must be erased in the image we ship to the tests.
python3 - "$OUT/OVMF_CODE.fd" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
off = 0xFFF1D000 - (0x100000000 - len(data))
if data[off:off + 0x1000] != b'\xff' * 0x1000:
    sys.exit('build-ovmf: flash data area at code offset 0x%X is not erased' % off)
PY
echo "$STAMP" >"$OUT/.stamp"
ls -l "$OUT" | sed 1d
