#!/bin/busybox sh
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# /init of the test OS (tests/firmware/os): reached userspace, reads UEFI
# variables at runtime through efivarfs (OVMF's variable services run in
# MM), prints the TPM's event log and PCRs when the machine has a TPM,
# prints the kernel log between markers and powers the machine off.
# Every line the test judges starts with "ZQOS:".
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
echo "ZQOS: userspace reached, kernel $(uname -r)"
echo "ZQOS: EFI runtime services $( [ -d /sys/firmware/efi ] && echo present || echo absent)"
insmod /efivarfs.ko 2>/dev/null
if mount -t efivarfs efivarfs /sys/firmware/efi/efivars; then
  echo "ZQOS: efivarfs mounted"
fi
GLOBAL=8be4df61-93ca-11d2-aa0d-00e098032b8c
# BootCurrent (set by BDS for the option it booted), BootOrder, the
# firmware's PlatformLang, and the load option BootCurrent names.
for name in BootCurrent BootOrder PlatformLang; do
  file=/sys/firmware/efi/efivars/$name-$GLOBAL
  if [ -r "$file" ]; then
    echo "ZQOS: VAR $name $(od -An -v -tx1 "$file" | tr -d ' \n')"
  else
    echo "ZQOS: VAR $name missing"
  fi
done
# efivarfs files do not seek: read whole, skip the four attribute bytes.
current=$(od -An -v -tx1 /sys/firmware/efi/efivars/BootCurrent-$GLOBAL 2>/dev/null | tr -d ' \n' | cut -c9-12)
if [ -n "$current" ]; then
  # Two bytes, little-endian: "1000" names Boot0010.
  option=Boot$(echo "${current#??}${current%??}" | tr a-f A-F)
  file=/sys/firmware/efi/efivars/$option-$GLOBAL
  [ -r "$file" ] && echo "ZQOS: VAR $option $(od -An -v -tx1 "$file" | tr -d ' \n')"
fi
# A machine with a TPM: the event log the firmware handed over (securityfs)
# and every PCR of each bank the TPM has allocated, for the host to replay.
if [ -d /sys/class/tpm/tpm0 ]; then
  mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
  log=/sys/kernel/security/tpm0/binary_bios_measurements
  if [ -r "$log" ]; then
    echo "ZQOS: TPM-LOG $(od -An -v -tx1 "$log" | tr -d ' \n')"
  else
    echo "ZQOS: TPM-LOG missing"
  fi
  for bank in /sys/class/tpm/tpm0/pcr-*; do
    [ -d "$bank" ] || continue
    for n in $(seq 0 23); do
      echo "ZQOS: PCR ${bank##*/pcr-} $n $(cat "$bank/$n")"
    done
  done
fi
echo "ZQOS: VARCOUNT $(ls /sys/firmware/efi/efivars 2>/dev/null | wc -l)"
echo "ZQOS: DMESG-BEGIN"
dmesg
echo "ZQOS: DMESG-END"
echo "ZQOS: DONE"
poweroff -f
