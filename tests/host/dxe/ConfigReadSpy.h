// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What the driver's entry handed to ReadFlashArea and got back. The entry
// keeps the configuration in a buffer of its own stack frame, so the tests
// watch the call: the test binary is linked with ReadFlashArea wrapped
// (see CMakeLists.txt), and every call passes through to the driver's
// function unchanged.

#ifndef ZQ_CONFIG_READ_SPY_H_
#define ZQ_CONFIG_READ_SPY_H_

#include "RescueHotkeyImage.h"

namespace zqdxe {
namespace ConfigReadSpy {

struct Call {
  UINT32  Signature;
  UINTN   BufferSize;
  Bytes   Before;   ///< the buffer's contents when the call began
  Bytes   After;    ///< and when it returned
};

/// Calls since the last Reset, oldest first.
const std::vector<Call> &Calls ();

void Reset ();

}  // namespace ConfigReadSpy
}  // namespace zqdxe

#endif
