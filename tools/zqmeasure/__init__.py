# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Measured-boot checks for RescueHotkeyDxe platforms: the TCG2 event log
the firmware hands the OS, replayed to the PCR values it must give, and the
Authenticode digest under which the firmware measures a PE/COFF image."""
