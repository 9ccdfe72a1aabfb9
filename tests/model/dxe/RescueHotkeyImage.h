// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The recovery hotkey driver as a loadable image of the DXE model: its real
// entry, and a reset of its module data to the values of a fresh load.

#ifndef ZQ_RESCUE_HOTKEY_IMAGE_H_
#define ZQ_RESCUE_HOTKEY_IMAGE_H_

#include "DxeModel.h"
#include "RescueHotkeyDxe.h"

namespace zqdxe {
namespace RescueHotkey {

// Image description for Firmware::StartDriver.
DriverImage Image ();

// Rows of the built-in flash directory, terminator included, as at load.
size_t DirectoryRows ();

// Set every module variable back to its load value.
void ResetModuleState ();

}  // namespace RescueHotkey
}  // namespace zqdxe

#endif
