# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
#   make run    build everything and show the drivers working
#   make test   build and run every test
#   make lint   EDK II's package checks (make test runs them first)
#
# ZQ_EDK2 picks the Debian EDK II release (scripts/edk2-versions; default the
# newest), EDK2_PATH an EDK II tree of your own instead. TOOL_CHAIN_TAG, when
# set, overrides the tag the tree calls for (scripts/edk2-tag.sh). Builds of
# each go to build/<release> (build/own for EDK2_PATH).

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
JOBS ?= $(shell nproc)
# Parallel jobs of every EDK II build below (BaseTools, the package, OVMF):
# JOBS unless set on its own.
ZQ_BUILD_JOBS ?= $(JOBS)
export ZQ_BUILD_JOBS

EDK2_VERSIONS := $(shell awk '!/^\#/ && NF {print $$1}' scripts/edk2-versions)
ZQ_EDK2 ?= $(firstword $(EDK2_VERSIONS))
export ZQ_EDK2
# The Debian releases make test covers beside the one in use.
OTHER_EDK2 := $(if $(EDK2_PATH),$(EDK2_VERSIONS),$(filter-out $(ZQ_EDK2),$(EDK2_VERSIONS)))

BUILD := build
VERSION_BUILD := $(BUILD)/$(if $(EDK2_PATH),own,$(ZQ_EDK2))
HOST_BUILD := $(VERSION_BUILD)/host
ASAN_BUILD := $(VERSION_BUILD)/host-asan
FUZZ_BUILD := $(VERSION_BUILD)/host-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
# Where the scripts and the firmware tests find this release's builds.
export ZQ_EDK2_WORKSPACE := $(abspath $(VERSION_BUILD)/edk2)
export ZQ_OVMF_OUT := $(abspath $(VERSION_BUILD)/ovmf)
export ZQ_OVMF_SB_OUT := $(abspath $(VERSION_BUILD)/ovmf-sb)
export ZQ_OVMF_MM_OUT := $(abspath $(VERSION_BUILD)/ovmf-mm)
# FULL=1: every firmware test on this release (with the hotkey flows);
# FULL=0: the hotkey and SMM scenarios only, as make test runs on the other
# releases to stay inside its time budget.
FULL ?= 1
# TOOLCHAINS=1: check builds the package with every toolchain tag (make
# toolchains); TOOLCHAINS=0: with the tree's gcc tag only (make firmware), as
# make test does on the other releases.
TOOLCHAINS ?= 1
# Releases whose checks also build the Secure Boot OVMF from source and run
# its scenarios (e.g. SB_EDK2=2022.11; its key enrolment boots the build's
# Shell.efi from the ESP). None by default: make test runs the Secure Boot
# scenarios on Debian's prebuilt Secure Boot image of every release, and the
# extra OVMF build would not fit its time budget.
SB_EDK2 ?=
SB := $(if $(EDK2_PATH),0,$(if $(filter $(SB_EDK2),$(ZQ_EDK2)),1,0))
# Releases whose OvmfPkg runs Standalone MM: their checks include the
# Standalone MM OVMF and its scenarios.
MM_EDK2 ?= 2026.05
MM := $(if $(EDK2_PATH),0,$(if $(filter $(MM_EDK2),$(ZQ_EDK2)),1,0))
# ZQ_OVMF_HARDENED=1 (default): every OVMF built here carries EDK II's
# memory protections (heap and pool guard, NULL-pointer detection, stack
# guard, no-execute data; scripts/build-ovmf.sh lists them); 0: the plain
# platform. Both stay built in the OVMF workspace; the output folders hold
# the one asked for last (their stamp and "hardening" file tell which).
ZQ_OVMF_HARDENED ?= 1
export ZQ_OVMF_HARDENED
# BUILT_OVMF=1: check builds this release's OVMF (and its Secure Boot and
# Standalone MM variants where SB and MM say so) and boots the scenarios on
# it; BUILT_OVMF=0: Debian's prebuilt firmware only, as make test does on the
# other releases (the OVMF builds would not fit its time budget).
BUILT_OVMF ?= 1
# LINT_TESTS=1: the host suite includes the tests of make lint's checks
# (tests/lint), on this tree; make test leaves them out on the other
# releases, as make lint judges the package with the tree in use only.
LINT_TESTS ?= 1
CMAKE_EDK2 = -DEDK2_PATH="$$(scripts/setup-edk2.sh | tail -1)" \
  -DZQ_EDK2="$(if $(EDK2_PATH),,$(ZQ_EDK2))" -DZQ_VERSION_BUILD="$(abspath $(VERSION_BUILD))" \
  -DZQ_FULL_FIRMWARE_TESTS=$(if $(filter 1,$(FULL)),ON,OFF) -DZQ_SECURE_BOOT_TESTS=$(if $(filter 1,$(SB)),ON,OFF) \
  -DZQ_STANDALONE_MM_TESTS=$(if $(filter 1,$(MM)),ON,OFF) \
  -DZQ_BUILT_FIRMWARE_TESTS=$(if $(filter 1,$(BUILT_OVMF)),ON,OFF) \
  -DZQ_LINT_TESTS=$(if $(filter 1,$(LINT_TESTS)),ON,OFF)

.PHONY: all deps edk2 lint firmware toolchains compat ovmf ovmf-sb ovmf-mm host host-asan host-fuzz check check-builds check-tests test fuzz bench bench-boot run clean

all: firmware

deps:
	@scripts/setup-deps.sh

edk2: deps
	@scripts/setup-edk2.sh >/dev/null

# EDK II's CI checks on the package, the docs and the commits, with the
# tree's own configuration and pinned tools (docs/contributing.md).
# LINT_CHECKS="spelling ecc" runs only the checks named (not LINT: make
# has a built-in variable of that name).
LINT_CHECKS ?=
lint: deps
	@scripts/lint.sh $(LINT_CHECKS)

# DEBUG and RELEASE images of every module of the package.
firmware: edk2
	@mkdir -p $(VERSION_BUILD)
	@echo "edk2 build: ZqPlatformPkg (DEBUG, RELEASE) -> $(VERSION_BUILD)/edk2-build.log"
	@scripts/edk2-build.sh -p ZqPlatformPkg/ZqPlatformPkg.dsc -b DEBUG -b RELEASE >$(VERSION_BUILD)/edk2-build.log 2>&1 \
	  || { tail -60 $(VERSION_BUILD)/edk2-build.log; exit 1; }
	@scripts/list-images.sh

# The package built with every toolchain tag of the tree in use (its gcc
# tag, CLANGDWARF, CLANGPDB; ZQ_TOOLCHAINS="..." picks others): no warning
# from our sources, RELEASE sizes per tag.
toolchains: edk2
	@scripts/toolchain-builds.sh $(VERSION_BUILD)/toolchains

# make compat EDK2_PATH=/path/to/edk2: the package per toolchain, the host
# suite and the fuzzers' replays against that tree; without EDK2_PATH it only
# says so.
compat:
	@JOBS=$(JOBS) scripts/compat.sh

# OVMF (DEBUG, SMM) with the package's drivers, for the tests that boot the
# emulated machine; incremental, and a no-op when nothing changed.
ovmf: edk2
	@scripts/build-ovmf.sh

# The same platform with Secure Boot built in (build/<release>/ovmf-sb), for
# the scenarios that enrol keys and boot signed and unsigned loaders.
ovmf-sb: edk2
	@ZQ_OVMF_SECURE_BOOT=1 ZQ_OVMF_OUT=$(ZQ_OVMF_SB_OUT) scripts/build-ovmf.sh

# The Standalone MM variant (build/<release>/ovmf-mm; releases whose OvmfPkg
# has it): RegionKindServiceStandaloneMm, the sender and the Standalone probe.
ovmf-mm: edk2
	@ZQ_OVMF_STANDALONE_MM=1 ZQ_OVMF_OUT=$(ZQ_OVMF_MM_OUT) scripts/build-ovmf.sh

host: edk2
	@cmake -S tests -B $(HOST_BUILD) $(CMAKE_EDK2) >/dev/null
	@cmake --build $(HOST_BUILD) -j $(JOBS)

# The whole host suite again under gcc's ASan and UBSan.
host-asan: edk2
	@cmake -S tests -B $(ASAN_BUILD) -DZQ_SANITIZE=ON $(CMAKE_EDK2) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# libFuzzer targets and the fault-injection sweep (clang, ASan, UBSan).
host-fuzz: edk2
	@CC=clang CXX=clang++ cmake -S tests -B $(FUZZ_BUILD) -DZQ_FUZZ=ON $(CMAKE_EDK2) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target zq_fuzz_all

# What check builds: the package (every toolchain), the OVMF variants and the
# host suite. The builds are independent of each other (own workspaces and
# build folders; toolchains reuses the package workspace, hence after
# firmware), so make test runs them side by side.
CHECK_BUILDS := firmware $(if $(filter 1,$(TOOLCHAINS)),toolchains) \
  $(if $(filter 1,$(BUILT_OVMF)),ovmf $(if $(filter 1,$(SB)),ovmf-sb) $(if $(filter 1,$(MM)),ovmf-mm)) host
toolchains: firmware

# Package build (every toolchain), host suite and firmware scenarios on one
# EDK II.
check: $(CHECK_BUILDS)
	@$(MAKE) --no-print-directory check-tests

check-tests:
	@echo "== EDK II $(if $(EDK2_PATH),$(EDK2_PATH),$(ZQ_EDK2)): host suite and firmware scenarios"
	@ctest --test-dir $(HOST_BUILD) --output-on-failure -j $(JOBS)

# All of it on the EDK II in use, then on every other Debian release the
# package (gcc tag), the host suite and the scenarios on Debian's prebuilt
# firmware (docs/testing.md: what runs where, and the time it takes). Only
# builds run side by side (TEST_BUILD_JOBS of them); the firmware scenarios
# boot their machines with the CPUs to themselves.
TEST_BUILD_JOBS ?= 3
test:
	@$(MAKE) --no-print-directory lint
	@$(MAKE) --no-print-directory -j$(TEST_BUILD_JOBS) $(CHECK_BUILDS) host-asan host-fuzz
	@$(MAKE) --no-print-directory check-tests
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE "firmware|scripts|lint"
	@ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS) -L fuzz
	@for v in $(OTHER_EDK2); do \
	  $(MAKE) --no-print-directory EDK2_PATH= ZQ_EDK2=$$v FULL=0 TOOLCHAINS=0 BUILT_OVMF=0 LINT_TESTS=0 -j$(TEST_BUILD_JOBS) check-builds || exit 1; \
	  $(MAKE) --no-print-directory EDK2_PATH= ZQ_EDK2=$$v FULL=0 TOOLCHAINS=0 BUILT_OVMF=0 LINT_TESTS=0 check-tests || exit 1; \
	done

check-builds: $(CHECK_BUILDS)

# make fuzz FUZZ_SECONDS=3600: every fuzzer for that long, one after another.
fuzz: host-fuzz
	@FUZZ_JOBS=$(FUZZ_JOBS) tests/fuzz/run-all.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Sizes against EDK II's own drivers, and instruction counts of the RELEASE
# machine code run on the host under callgrind. Not part of make test.
# Its figures are taken on BENCH_EDK2 (default 2022.11, GCC5), where the
# anchors' sizes were first measured; BENCH_EDK2=2025.02 for the other one.
BENCH_EDK2 ?= 2022.11
bench: deps
	@ZQ_EDK2=$(BENCH_EDK2) ZQ_BUILD_JOBS=$(JOBS) python3 tests/bench/bench.py
	@$(MAKE) --no-print-directory bench-boot

# The drivers' boot-time cost in EDK II's own performance records, on
# ZQ_EDK2's test platform built with recording on, with and without them
# (BOOT_TIME_BOOTS boots each, default 5; several minutes).
bench-boot: edk2
	@python3 tests/bench/boot_time.py

# make run: boot the emulated machine, press the hotkey, print a transcript.
# make run INTERACTIVE=1: its console on this terminal; press Ctrl+\ yourself.
# It boots the OVMF that make test builds (hardened unless ZQ_OVMF_HARDENED=0):
# a plain image for it alone would be a second OVMF build.
run: firmware ovmf
	@python3 tests/firmware/run_demo.py $(if $(INTERACTIVE),--interactive)

clean:
	rm -rf $(BUILD)
