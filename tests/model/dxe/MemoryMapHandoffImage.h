// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// The memory-map hand-off sender as a loadable image of the DXE model: its
// real entry, and a reset of its module data to the values of a fresh load.

#ifndef ZQ_MEMORY_MAP_HANDOFF_IMAGE_H_
#define ZQ_MEMORY_MAP_HANDOFF_IMAGE_H_

#include "DxeModel.h"
#include "MemoryMapHandoffDxe.h"

extern "C" EFI_STATUS EFIAPI MemoryMapHandoffEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace zqdxe {
namespace MemoryMapHandoff {

// Image description for Firmware::StartDriver.
DriverImage Image ();

}  // namespace MemoryMapHandoff
}  // namespace zqdxe

#endif
