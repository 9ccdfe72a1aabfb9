#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The package's include files (ZqPlatformPkg/ZqPlatform*.inc) as a platform
takes them: a small platform .dsc/.fdf that includes every one of them is
parsed by the DSC and FDF parsers of EDK2_PATH's BaseTools, as `build` and
GenFds parse a platform, once per setting of the switches. Each case checks
which modules the .dsc builds (with every library class they take resolved),
which ones each firmware volume gets, and the PCDs the fixed-PCD include
sets; and in every case that what is built is what goes into the flash."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
EDK2 = os.environ.get('EDK2_PATH', '')

# What every X64 platform with a DXE phase maps already; the include files
# add only what the MM builds take.
FIXTURE_DSC = '''[Defines]
  PLATFORM_NAME                  = ZqIncludeFixture
  PLATFORM_GUID                  = 0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9
  PLATFORM_VERSION               = 1.0
  DSC_SPECIFICATION              = 0x00010005
  OUTPUT_DIRECTORY               = Build/ZqIncludeFixture
  SUPPORTED_ARCHITECTURES        = X64
  BUILD_TARGETS                  = DEBUG
  SKUID_IDENTIFIER               = DEFAULT
  FLASH_DEFINITION               = Fixture.fdf
!include ZqPlatformPkg/ZqPlatformDefines.dsc.inc

!include MdePkg/MdeLibs.dsc.inc
!include ZqPlatformPkg/ZqPlatformLibs.dsc.inc

[LibraryClasses]
  BaseLib|MdePkg/Library/BaseLib/BaseLib.inf
  BaseMemoryLib|MdePkg/Library/BaseMemoryLibRepStr/BaseMemoryLibRepStr.inf
  DebugLib|MdePkg/Library/BaseDebugLibNull/BaseDebugLibNull.inf
  DevicePathLib|MdePkg/Library/UefiDevicePathLib/UefiDevicePathLib.inf
  DxeServicesTableLib|MdePkg/Library/DxeServicesTableLib/DxeServicesTableLib.inf
  MemoryAllocationLib|MdePkg/Library/UefiMemoryAllocationLib/UefiMemoryAllocationLib.inf
  PcdLib|MdePkg/Library/BasePcdLibNull/BasePcdLibNull.inf
  PerformanceLib|MdePkg/Library/BasePerformanceLibNull/BasePerformanceLibNull.inf
  PrintLib|MdePkg/Library/BasePrintLib/BasePrintLib.inf
  UefiBootServicesTableLib|MdePkg/Library/UefiBootServicesTableLib/UefiBootServicesTableLib.inf
  UefiLib|MdePkg/Library/UefiLib/UefiLib.inf
  UefiRuntimeServicesTableLib|MdePkg/Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.inf
  UefiDriverEntryPoint|MdePkg/Library/UefiDriverEntryPoint/UefiDriverEntryPoint.inf
  StandaloneMmDriverEntryPoint|MdePkg/Library/StandaloneMmDriverEntryPoint/StandaloneMmDriverEntryPoint.inf

[PcdsFixedAtBuild]
!include ZqPlatformPkg/ZqPlatformFixedPcds.dsc.inc

[Components.X64]
!include ZqPlatformPkg/ZqPlatformComponents.dsc.inc
'''

FV_ATTRIBUTES = ''.join('%s = TRUE\n' % a for a in (
    'MEMORY_MAPPED', 'STICKY_WRITE', 'LOCK_CAP', 'LOCK_STATUS', 'WRITE_DISABLED_CAP',
    'WRITE_ENABLED_CAP', 'WRITE_STATUS', 'WRITE_LOCK_CAP', 'WRITE_LOCK_STATUS',
    'READ_DISABLED_CAP', 'READ_ENABLED_CAP', 'READ_STATUS', 'READ_LOCK_CAP', 'READ_LOCK_STATUS'))

# DXEFV as in OvmfPkg; MMFV stands for a volume of its own that a Standalone
# MM core dispatches from.
FIXTURE_FDF = '''[FV.DXEFV]
FvNameGuid         = 7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1
BlockSize          = 0x10000
FvAlignment        = 16
ERASE_POLARITY     = 1
%(attrs)s!include ZqPlatformPkg/ZqPlatformDxe.fdf.inc

[FV.MMFV]
FvNameGuid         = 2B0A3C1D-5E4F-4A61-9B72-C3D4E5F60718
BlockSize          = 0x10000
FvAlignment        = 16
ERASE_POLARITY     = 1
%(attrs)s!include ZqPlatformPkg/ZqPlatformStandaloneMm.fdf.inc
''' % {'attrs': FV_ATTRIBUTES}

HOTKEY = 'ZqPlatformPkg/RescueHotkeyDxe/RescueHotkeyDxe.inf'
SENDER = 'ZqPlatformPkg/MemoryMapHandoffDxe/MemoryMapHandoffDxe.inf'
SMM = 'ZqPlatformPkg/RegionKindService/RegionKindService.inf'
MM = 'ZqPlatformPkg/RegionKindService/RegionKindServiceStandaloneMm.inf'
BASE = ('PcdFlashDataAreaBase', 'gZqPlatformPkgTokenSpaceGuid')
POLICY = ('PcdMemoryMapHandoffPolicy', 'gZqPlatformPkgTokenSpaceGuid')

# (-D settings, DXEFV, MMFV, PCDs the include sets)
CASES = [
    ({}, [HOTKEY], [], {}),
    ({'SMM_REQUIRE': 'TRUE'}, [HOTKEY, SENDER, SMM], [], {}),
    ({'SMM_REQUIRE': 'TRUE', 'STANDALONE_MM_ENABLE': 'TRUE'}, [HOTKEY, SENDER], [MM], {}),
    ({'STANDALONE_MM_ENABLE': 'TRUE'}, [HOTKEY, SENDER], [MM], {}),
    ({'SMM_REQUIRE': 'TRUE', 'ZQ_MEMORY_MAP_HANDOFF_ENABLE': 'FALSE'}, [HOTKEY, SMM], [], {}),
    ({'SMM_REQUIRE': 'TRUE', 'STANDALONE_MM_ENABLE': 'TRUE', 'ZQ_REGION_KIND_ENABLE': 'FALSE'},
     [HOTKEY], [], {}),
    ({'SMM_REQUIRE': 'TRUE', 'ZQ_RESCUE_HOTKEY_ENABLE': 'FALSE'}, [SENDER, SMM], [], {}),
    ({'ZQ_FLASH_DATA_AREA_BASE': '0xFFF40000', 'SMM_REQUIRE': 'TRUE', 'ZQ_MEMORY_MAP_HANDOFF_POLICY': '1'},
     [HOTKEY, SENDER, SMM], [], {BASE: '0xFFF40000', POLICY: '1'}),
]


def probe(workspace, defines):
    """Runs in a child process (BaseTools keeps its state in globals): parses
    the fixture as build and GenFds do and prints what they found as JSON."""
    sys.path.insert(0, os.path.join(EDK2, 'BaseTools', 'Source', 'Python'))
    os.environ['WORKSPACE'] = workspace
    os.environ['EDK_TOOLS_PATH'] = os.path.join(EDK2, 'BaseTools')
    from Common import EdkLogger
    import Common.GlobalData as GlobalData
    from Common.Misc import PathClass
    from Common.MultipleWorkspace import MultipleWorkspace
    EdkLogger.Initialize()
    EdkLogger.SetLevel(EdkLogger.ERROR)
    MultipleWorkspace.setWs(workspace, os.pathsep.join([EDK2, REPO]))
    GlobalData.gWorkspace = workspace
    GlobalData.gGlobalDefines = {'WORKSPACE': workspace}
    # -D on build's command line lands here, and nowhere else.
    GlobalData.gCommandLineDefines = dict(defines)
    from Workspace.WorkspaceDatabase import WorkspaceDatabase
    platform = WorkspaceDatabase().BuildObject[
        PathClass(os.path.join(workspace, 'Fixture.dsc'), workspace), 'X64', 'DEBUG', 'GCC']
    components = sorted(os.path.relpath(str(m), REPO) for m in platform.Modules)
    # Resolves every module's library classes: a class left unmapped fails here.
    pcds = {'%s.%s' % (k[1], k[0]): v.DefaultValue for k, v in platform.Pcds.items()
            if k[1] == 'gZqPlatformPkgTokenSpaceGuid'}
    from GenFds.FdfParser import FdfParser
    fdf = FdfParser(os.path.join(workspace, 'Fixture.fdf'))
    fdf.ParseFile()
    fvs = {name: sorted(f.InfFileName for f in fv.FfsList) for name, fv in fdf.Profile.FvDict.items()}
    print(json.dumps({'components': components, 'fvs': fvs, 'pcds': pcds}))


@unittest.skipUnless(os.path.isdir(os.path.join(EDK2, 'BaseTools', 'Source', 'Python')),
                     'EDK2_PATH names no EDK II tree')
class PackageIncludesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        for name, text in (('Fixture.dsc', FIXTURE_DSC), ('Fixture.fdf', FIXTURE_FDF)):
            with open(os.path.join(cls.tmp.name, name), 'w') as f:
                f.write(text)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def parse(self, defines):
        args = [sys.executable, __file__, '--probe', self.tmp.name] + ['%s=%s' % d for d in defines.items()]
        run = subprocess.run(args, capture_output=True, text=True, cwd=self.tmp.name)
        self.assertEqual(run.returncode, 0, '%s\n%s' % (run.stdout, run.stderr))
        return json.loads(run.stdout.strip().splitlines()[-1])

    def test_switches(self):
        for defines, dxefv, mmfv, pcds in CASES:
            with self.subTest(defines=defines):
                got = self.parse(defines)
                self.assertEqual(got['fvs'], {'DXEFV': sorted(dxefv), 'MMFV': sorted(mmfv)})
                # What is built is what is shipped, and the other way round.
                self.assertEqual(got['components'], sorted(dxefv + mmfv))
                self.assertEqual(got['pcds'], {'%s.%s' % (k[1], k[0]): v for k, v in pcds.items()})


if __name__ == '__main__':
    if len(sys.argv) > 2 and sys.argv[1] == '--probe':
        probe(sys.argv[2], dict(a.split('=', 1) for a in sys.argv[3:]))
    else:
        unittest.main()
