# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Harness for booting the platform firmware under QEMU (standard library only).

Modules and their stable interfaces:

zqfw.paths
    REPO, OVMF_OUT (ZQ_OVMF_OUT; make: build/<release>/ovmf), built_firmware()
    and debian_firmware() (the release's prebuilt OVMF from Debian) give a
    Firmware(code, vars, name, debug) pair of images; efi(name) is the path of
    a built .efi in OVMF_OUT; work_dir(tag) makes a fresh per-run folder;
    built_sb_firmware() is the Secure Boot variant (OVMF_SB_OUT, beside
    OVMF_OUT); efi(name, out) takes another build's output folder.
    Firmware.shell is a shell .efi for images that start none of their own
    (Debian's split packages: its efi-shell-x64; built_firmware(shell=) or
    ZQ_OVMF_ESP_SHELL); esp_shell_files(fw) puts it on an ESP as
    \EFI\BOOT\BOOTX64.EFI, which BDS boots when no option names another.

zqfw.secureboot
    make_keys(folder): PK, KEK, db and a "foreign" key made by openssl, and
    the time-based authenticated payloads of PK, KEK, db (efitools);
    shipped_db_keys(folder, key, cert, passphrase): a folder with a store's
    own db key (Debian's snakeoil one) and a foreign key;
    sign(image, folder, key, out) with sbsign; enrol_script(marker): the
    startup.nsh that runs SecureBootEnrol.efi in setup mode.
    paths.debian_sb_firmware() / debian_snakeoil_key(): Debian's Secure
    Boot image on its snakeoil store, and that store's key pair.

zqfw.varstore
    VarStore(image) / load(path): the variables of a *_VARS*.fd image;
    .get(name, guid), .set(name, data, attributes, guid) (non-authenticated,
    appended, an older copy retired), .to_bytes(); save(store, path).
    sata_file_path(port, partition, mbr_signature, start, sectors, file),
    load_option(description, path), add_driver_option(store, n, description,
    path): Driver#### and DriverOrder written offline. VarStoreError when the
    image is none, the store is full or a write would need a signature.

zqfw.flash
    FLASH_DATA_AREA_BASE, code_offset(image_size, address), cnf1_area(enable),
    provision(src, dst, enable, base, allow_fv_free_space): copy a code image
    and write RecoveryHotkeyEnable (enable None leaves the area as it is)
    with the code of tools/zq-image flash set. FlashError (the tool's
    Refusal) where the tool refuses.

zqfw.disk
    Partition(type, label, size_mib, files, logical=, record=, gpt_entry=),
    build_disk(path, partitions, signature, sector_size=, gpt=, size=): the
    code of tools/zq-image media make: MBR (primary and logical), GPT and
    hybrid disks with FAT volumes at the partition offsets (mkfs.fat,
    mtools). files maps a volume path ("ZQVEM/zqloader.efi") to a host path
    or bytes. put_file(disk, partition_index, dest, data) replaces a file
    later.

zqfw.qemu
    Machine(firmware, work, disks=[(port, image)], code=, vars=,
    boot_wait_ms=, interactive=, ps2=, lifetime=None): context manager that
    boots QEMU (q35, ich9-ahci ports, qemu-xhci, no PS/2 keyboard unless
    ps2=True, SMM and secure pflash when the firmware needs them) and always
    ends it on exit; the emulator is killed after `lifetime` seconds (when
    given) and whenever the harness process dies. .serial() / .debug()
    return the console and debug-port text so far; .wait_for(regex, timeout, source='serial'|'debug');
    .qmp(cmd, **args); .plug_usb_keyboard(id); .send_keys([qcodes]);
    .wait_exit(timeout). interactive=True puts the console on the socket
    .serial_socket (still logged to serial.log).

zqfw.tpm
    Swtpm(log_dir): context manager that starts a swtpm (TPM 2.0) with a
    fresh state in a temporary folder and stops it, folder removed, on
    exit; .qemu_args() puts it on the machine as a tpm-crb device
    (Machine(extra_args=...)). One per boot: no state is shared.

Everything a run writes stays in its work folder (serial.log, debug.log,
qemu.log, disk and flash images), so a failed test can be inspected.
"""
