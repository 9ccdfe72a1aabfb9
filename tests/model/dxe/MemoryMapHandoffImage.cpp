// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "MemoryMapHandoffImage.h"

namespace zqdxe {
namespace MemoryMapHandoff {

DriverImage
Image ()
{
  return DriverImage {
           "MemoryMapHandoffDxe",
           [] {
             ::MemoryMapHandoff::mChannel = {};
             ::MemoryMapHandoff::mMessage = {};
           },
           MemoryMapHandoffEntryPoint
  };
}

}  // namespace MemoryMapHandoff
}  // namespace zqdxe
