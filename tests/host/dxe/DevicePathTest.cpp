// Copyright (c) 2026, ZQ Platform Team. All rights reserved.
// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// Device-path helpers: measuring, copying, appending, and the loader's
// file path.

#include "BootStory.h"

namespace zqdxe {
namespace {

// Unit tests for the driver's device-path helpers on the DXE model: measuring a path's size,
// duplicating it, appending two paths and building the loader's file path. Each test passes raw
// byte vectors to the helpers through P. Take checks that a returned buffer is pool of exactly the
// expected size, copies it out and releases it, so a test can end by asserting that no pool is
// left live. Allocation failures are injected through the Firmware member to check that failing
// calls return null and leave nothing allocated.
class DevicePathTest : public ::testing::Test {
protected:
  Firmware  Fw;

  static const EFI_DEVICE_PATH_PROTOCOL *
  P (
    const Bytes  &B
    )
  {
    // Only reinterprets the vector's storage, so B must outlive every use of the returned pointer.
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B.data ());
  }

  // Takes a returned path into a byte vector and frees it.
  Bytes
  Take (
    EFI_DEVICE_PATH_PROTOCOL  *Path,
    size_t                    Size
    )
  {
    EXPECT_NE (Path, nullptr);
    if (Path == nullptr) {
      return {};
    }

    // Checking the pool size, and not just the contents, catches a helper that allocates more or
    // fewer bytes than it fills.
    EXPECT_EQ (Fw.PoolSize (Path), Size);
    Bytes  Result (reinterpret_cast<uint8_t *>(Path), reinterpret_cast<uint8_t *>(Path) + Size);
    Fw.Release (Path);
    return Result;
  }
};

// The end-of-entire-path node: type 0x7F, subtype 0xFF, length 4 in little-endian order.
const Bytes  kEnd { 0x7F, 0xFF, 0x04, 0x00 };

Bytes
Cat (
  std::initializer_list<Bytes>  Parts
  )
{
  Bytes  All;
  for (auto &Part : Parts) {
    All.insert (All.end (), Part.begin (), Part.end ());
  }

  return All;
}

TEST_F (DevicePathTest, Sizes) {
  const Bytes  Node6 { 0x01, 0x01, 0x06, 0x00, 0xAA, 0xBB };
  const Bytes  Node8 { 0x01, 0x02, 0x08, 0x00, 1, 2, 3, 4 };
  struct Case {
    const char  *Name;
    Bytes       Path;
    UINTN       Size;
  };
  // Each expected size counts the nodes before the stop plus 4 for an end node, whatever that end
  // node's own length field says. For example, 6 + 4 + 8 + 4 = 22 when an end-of-instance node
  // sits in the middle. A type-0 or zero-length node stops the walk without adding anything, so
  // those paths measure only the 6 bytes before it.
  const Case  Cases[] = {
    { "end node alone", kEnd, 4 },
    { "end node of type 0xFF", Bytes { 0xFF, 0xFF, 0x04, 0x00 }, 4 },
    { "end node with length 8", Bytes { 0x7F, 0xFF, 0x08, 0x00, 9, 9, 9, 9 }, 4 },
    { "end-of-instance is measured like any node", Cat ({ Node6, Bytes { 0x7F, 0x01, 0x04, 0x00 }, Node8, kEnd }), 22 },
    { "type 0 node cuts the path", Cat ({ Node6, Bytes { 0x00, 0x01, 0x04, 0x00 }, kEnd }), 6 },
    { "length 0 node cuts the path", Cat ({ Node6, Bytes { 0x01, 0x01, 0x00, 0x00 }, kEnd }), 6 },
    { "length bytes 2C 01 read as 300", Cat ({ Bytes { 0x01, 0x01, 0x2C, 0x01 }, Bytes (296, 0x11), kEnd }), 304 },
    { "length high byte 0x80 is not negative", Cat ({ Bytes { 0x01, 0x01, 0x00, 0x80 }, Bytes (0x8000 - 4, 0x22), kEnd }), 0x8004 },
  };
  EXPECT_EQ (::RescueHotkey::GetDevicePathSize (nullptr), 0u);
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    EXPECT_EQ (::RescueHotkey::GetDevicePathSize (P (C.Path)), C.Size);
  }
}

TEST_F (DevicePathTest, DuplicateCopiesExactlyTheMeasuredBytes) {
  const Bytes  Cut = Cat ({ Bytes { 0x01, 0x01, 0x06, 0x00, 0xAA, 0xBB }, Bytes { 0x00, 0x01, 0x04, 0x00 } });
  // The copy takes only the 6 measured bytes, so the type-0 node after them is left out.
  EXPECT_EQ (Take (::RescueHotkey::DuplicateDevicePath (P (Cut)), 6), Bytes (Cut.begin (), Cut.begin () + 6));
  const Bytes  Whole = DevicePathBuilder ().Pci (2, 0).Sata (1).End ();
  EXPECT_EQ (Take (::RescueHotkey::DuplicateDevicePath (P (Whole)), Whole.size ()), Whole);
  EXPECT_EQ (::RescueHotkey::DuplicateDevicePath (nullptr), nullptr);
  EXPECT_EQ (Fw.LivePoolCount (), 0u);
}

TEST_F (DevicePathTest, Append) {
  const Bytes  A = Cat ({ Bytes { 0x01, 0x01, 0x06, 0x00, 0xAA, 0xBB }, kEnd });
  const Bytes  B = Cat ({ Bytes { 0x01, 0x02, 0x08, 0x00, 1, 2, 3, 4 }, kEnd });

  // Two null paths still yield a bare 4-byte end node, not null.
  EXPECT_EQ (Take (::RescueHotkey::AppendDevicePath (nullptr, nullptr), 4), kEnd);
  EXPECT_EQ (Take (::RescueHotkey::AppendDevicePath (P (A), nullptr), 10), A);
  EXPECT_EQ (Take (::RescueHotkey::AppendDevicePath (nullptr, P (A)), 10), A);
  // A loses its end node (10 - 4 = 6 bytes) and all 12 bytes of B follow, giving 18.
  EXPECT_EQ (Take (::RescueHotkey::AppendDevicePath (P (A), P (B)), 18), Cat ({ Bytes (A.begin (), A.begin () + 6), B }));

  // A First measuring under 4 bytes has no end node to drop: it adds
  // nothing, and the size does not wrap.
  const Bytes  Broken { 0x00, 0x01, 0x04, 0x00 };
  // Broken measures 0, and 0 - 4 is never taken, so the result is only B's 12 bytes.
  EXPECT_EQ (Take (::RescueHotkey::AppendDevicePath (P (Broken), P (B)), 12), B);
  const Bytes  ShortNode = Cat ({ Bytes { 0x01, 0x01, 0x02, 0x00 }, Bytes { 0x00, 0x00 } });   // measures 2
  ASSERT_EQ (::RescueHotkey::GetDevicePathSize (P (ShortNode)), 2u);
  EXPECT_EQ (Take (::RescueHotkey::AppendDevicePath (P (ShortNode), P (B)), 12), B);

  // Results are new buffers, never an input.
  EFI_DEVICE_PATH_PROTOCOL  *Copy = ::RescueHotkey::AppendDevicePath (P (A), nullptr);
  EXPECT_NE (static_cast<const void *>(Copy), static_cast<const void *>(A.data ()));
  Fw.Release (Copy);

  // Each call below, including the one with two null paths, returns null when its allocation
  // fails.
  Fw.FailAllocation (1);
  EXPECT_EQ (::RescueHotkey::AppendDevicePath (P (A), P (B)), nullptr);
  Fw.FailAllocation (1);
  EXPECT_EQ (::RescueHotkey::AppendDevicePath (nullptr, nullptr), nullptr);
  Fw.FailAllocation (1);
  EXPECT_EQ (::RescueHotkey::AppendDevicePath (nullptr, P (B)), nullptr);
  EXPECT_EQ (Fw.LivePoolCount (), 0u);
  EXPECT_EQ (Fw.Faults (), std::vector<std::string>());
}

TEST_F (DevicePathTest, FileDevicePathForLoader) {
  const CHAR16  *Name = reinterpret_cast<const CHAR16 *>(u"\\ZQVEM\\zqloader.efi");
  const Bytes   Expected = DevicePathBuilder ().File (kLoaderPath).End ();
  // The file node is 4 header bytes plus 20 UTF-16 characters including the terminator (40 bytes),
  // 44 in all, and the end node brings the total to 48.
  ASSERT_EQ (Expected.size (), 48u);
  ASSERT_EQ (Bytes (Expected.begin (), Expected.begin () + 4), (Bytes { 0x04, 0x04, 0x2C, 0x00 }));

  // No handle, or a handle without a device path.
  EXPECT_EQ (Take (::RescueHotkey::FileDevicePath (nullptr, Name), 48), Expected);
  Keyboard  *K = Fw.PlugKeyboard ();
  Fw.Uninstall (K->Handle, gEfiDevicePathProtocolGuid, K->DevicePath.data ());
  EXPECT_EQ (Take (::RescueHotkey::FileDevicePath (K->Handle, Name), 48), Expected);

  // A handle with a device path of N bytes gives N + 44.
  Bytes   VolumePath = DevicePathBuilder ().Pci (0x1F, 2).Sata (2).HardDrive (2, kRecoveryStart, kRecoverySize).End ();
  Volume  *V         = Fw.AddVolume (VolumePath, kLabel, false);
  Bytes   Before     = V->DevicePath;
  Bytes   Result     = Take (::RescueHotkey::FileDevicePath (V->Handle, Name), VolumePath.size () + 44);
  // The volume path's own end node is dropped and the 48-byte file path follows, which is why the
  // size is N - 4 + 48 = N + 44.
  EXPECT_EQ (Result, Cat ({ Bytes (VolumePath.begin (), VolumePath.end () - 4), Expected }));
  // The handle's installed path must not be changed by building the new one.
  EXPECT_EQ (V->DevicePath, Before);
  EXPECT_EQ (Fw.LivePoolCount (), 0u);
}

TEST_F (DevicePathTest, FileDevicePathAllocationFailures) {
  const CHAR16  *Name = reinterpret_cast<const CHAR16 *>(u"\\ZQVEM\\zqloader.efi");
  Volume        *V    = Fw.AddVolume (DevicePathBuilder ().Pci (0x1F, 2).Sata (2).End (), kLabel, false);

  // With the first allocation failed, the count of HandleProtocol calls shows that the lookup
  // happens only after that first allocation succeeds.
  unsigned  Lookups = Fw.Calls ("HandleProtocol");
  Fw.FailAllocation (1);
  EXPECT_EQ (::RescueHotkey::FileDevicePath (V->Handle, Name), nullptr);
  EXPECT_EQ (Fw.Calls ("HandleProtocol"), Lookups);   // no lookup after the failed allocation

  Fw.FailAllocation (2);
  EXPECT_EQ (::RescueHotkey::FileDevicePath (V->Handle, Name), nullptr);
  EXPECT_EQ (Fw.LivePoolCount (), 0u);   // the temporary path was released
  EXPECT_EQ (Fw.Faults (), std::vector<std::string>());
}

}  // namespace
}  // namespace zqdxe
