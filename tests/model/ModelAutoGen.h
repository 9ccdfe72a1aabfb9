// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// What EDK II's AutoGen.h gives every module and the host build has no
// AutoGen for: the module's own GUID, which PerformanceLib's macros name.
// Included ahead of each driver source (ZQ_DRIVER_FLAGS).

#ifndef ZQ_MODEL_AUTOGEN_H_
#define ZQ_MODEL_AUTOGEN_H_

#ifdef __cplusplus
extern "C" {
#endif
#include <Base.h>

extern GUID  gEfiCallerIdGuid;
#ifdef __cplusplus
}
#endif

#endif
