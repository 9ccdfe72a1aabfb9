/** @file
  SMM environment of the region-kind fuzzers on the shared SMM model: each
  input gets a fresh model with the input's SMRAM descriptors, on which the
  driver image is loaded through its real entry (so the SMRAM table is
  captured by the driver itself).

  Copyright (c) 2026, ZQ Platform Team. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "SmmEnv.h"

#include "RegionKindImage.h"
#include "RegionKindService.h"
#include "SmmModel.h"

#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<zqsmm::SmmModel>  gModel;
size_t                            gBaseline;

}  // namespace

namespace zqfuzz {

void
SmmEnvReset (const std::vector<zqref::SmramRange> &Ranges)
{
  SmmEnvResetCapturing (Ranges, Ranges.size (), 0);
}

void
SmmEnvResetCapturing (const std::vector<zqref::SmramRange> &Ranges, size_t Captured, unsigned Extra)
{
  gModel.reset ();
  gModel.reset (new zqsmm::SmmModel ());
  if (Captured != Ranges.size () || Extra != 0) {
    gModel->SetCapabilitiesReportedSize (Captured * sizeof (EFI_SMRAM_DESCRIPTOR) + Extra);
  }
  for (const zqref::SmramRange &R : Ranges) {
    EFI_SMRAM_DESCRIPTOR  D;
    D.PhysicalStart = ~R.Start;   // a driver that tests the wrong field shows
    D.CpuStart      = R.Start;
    D.PhysicalSize  = R.Size;
    D.RegionState   = EFI_ALLOCATED;
    gModel->AddSmramDescriptor (D);
  }
  if (zqsmm::LoadRegionKindImage (*gModel) != EFI_SUCCESS ||
      RegionKind::mSmramRangeCount != Captured ||
      gModel->HandlerCount (gMemoryMapHandoffGuid) != 1)
  {
    std::abort ();
  }
  gBaseline = gModel->LivePool ().size ();
}

void
SmmEnvFailAllocation (unsigned Nth)
{
  if (Nth != 0) {
    gModel->FailService (
              zqsmm::Service::SmmAllocatePool,
              gModel->Calls (zqsmm::Service::SmmAllocatePool) + Nth,
              EFI_OUT_OF_RESOURCES
              );
  }
}

uint64_t
SmmEnvAllocationFailStatus ()
{
  return EFI_OUT_OF_RESOURCES;
}

void
SmmEnvSetInstallStatus (uint64_t Status)
{
  if (Status != 0) {
    gModel->FailService (
              zqsmm::Service::SmmInstallProtocolInterface,
              gModel->Calls (zqsmm::Service::SmmInstallProtocolInterface) + 1,
              (EFI_STATUS)Status
              );
  }
}

unsigned
SmmEnvInstallCalls ()
{
  return gModel->Calls (zqsmm::Service::SmmInstallProtocolInterface);
}

const void *
SmmEnvInstalledInterface ()
{
  std::vector<void *>  Interfaces = gModel->SmmInterfaces (gSmmRegionKindProtocolGuid);
  if (Interfaces.size () > 1) {
    std::abort ();
  }
  return Interfaces.empty () ? nullptr : Interfaces[0];
}

size_t
SmmEnvLiveAllocations ()
{
  return gModel->LivePool ().size () - gBaseline;
}

bool
SmmEnvIsLiveBuffer (const void *Buffer, size_t Size)
{
  return gModel->IsLiveBlock (Buffer, Size);
}

bool
SmmEnvTablesDescribeCopies ()
{
  return zqsmm::RegionKindTablesFault (*gModel).empty ();
}

void *
SmmEnvAllocate (size_t Size)
{
  VOID  *Buffer = nullptr;
  if (gModel->Smst ()->SmmAllocatePool (EfiRuntimeServicesData, Size, &Buffer) != EFI_SUCCESS) {
    std::abort ();
  }
  return Buffer;
}

uint64_t
SmmEnvMaxAddress ()
{
  return zqsmm::SmmModel::kMaxSupportAddress;
}

bool
SmmEnvClean ()
{
  return gModel->Errors ().empty ();
}

}  // namespace zqfuzz
