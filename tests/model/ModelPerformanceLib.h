// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// PerformanceLib as the drivers link it, for both models. Off by default,
// as on a platform built without performance recording (EDK II's Null
// instance); a test that turns it on sees each measurement the driver
// logged, in order.

#ifndef ZQ_MODEL_PERFORMANCE_LIB_H_
#define ZQ_MODEL_PERFORMANCE_LIB_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zqmodel {

/// One logged measurement: PerformanceLib's identifier (begin and end IDs
/// of PerformanceLib.h) and its string (the function's name for
/// PERF_FUNCTION_* and PERF_CALLBACK_*).
struct PerfRecord {
  uint32_t      Identifier;
  std::string   String;
};

/// Turns recording on or off and forgets what was logged.
void SetPerformanceRecording (bool On);

/// What was logged since recording was turned on.
const std::vector<PerfRecord> &PerformanceRecords ();

}  // namespace zqmodel

#endif
