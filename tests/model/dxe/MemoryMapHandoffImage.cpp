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
