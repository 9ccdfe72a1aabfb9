# SPDX-License-Identifier: BSD-2-Clause-Patent
#
#   make run    build everything and show the drivers working
#   make test   build and run every test
#
# Honours EDK2_PATH (an EDK II tree of your own) and TOOL_CHAIN_TAG (GCC5 on
# EDK II 2022.11, GCC on current EDK II).

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
TOOL_CHAIN_TAG ?= GCC5
JOBS ?= $(shell nproc)
export TOOL_CHAIN_TAG

BUILD := build
HOST_BUILD := $(BUILD)/host
ASAN_BUILD := $(BUILD)/host-asan
FUZZ_BUILD := $(BUILD)/host-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1

.PHONY: all deps edk2 firmware toolchains compat ovmf ovmf-sb host host-asan host-fuzz test fuzz bench run clean

all: firmware

deps:
	@scripts/setup-deps.sh

edk2: deps
	@scripts/setup-edk2.sh >/dev/null

# DEBUG and RELEASE images of every module of the package.
firmware: edk2
	@mkdir -p $(BUILD)
	@echo "edk2 build: ZqPlatformPkg (DEBUG, RELEASE) -> $(BUILD)/edk2-build.log"
	@scripts/edk2-build.sh -p ZqPlatformPkg/ZqPlatformPkg.dsc -b DEBUG -b RELEASE >$(BUILD)/edk2-build.log 2>&1 \
	  || { tail -60 $(BUILD)/edk2-build.log; exit 1; }
	@scripts/list-images.sh

# The package built with every toolchain tag of the tree in use (its gcc
# tag, CLANGDWARF, CLANGPDB; ZQ_TOOLCHAINS="..." picks others): no warning
# from our sources, RELEASE sizes per tag.
toolchains: edk2
	@scripts/toolchain-builds.sh $(BUILD)/toolchains

# make compat EDK2_PATH=/path/to/edk2: the package per toolchain, the host
# suite and the fuzzers' replays against that tree; without EDK2_PATH it only
# says so.
compat:
	@JOBS=$(JOBS) scripts/compat.sh

# OVMF (DEBUG, SMM) with the package's drivers, for the tests that boot the
# emulated machine; incremental, and a no-op when nothing changed.
ovmf: edk2
	@scripts/build-ovmf.sh

# The same platform with Secure Boot built in (build/ovmf-sb), for the
# scenarios that enrol keys and boot signed and unsigned loaders.
ovmf-sb: edk2
	@ZQ_OVMF_SECURE_BOOT=1 scripts/build-ovmf.sh

host: edk2
	@cmake -S tests -B $(HOST_BUILD) -DEDK2_PATH="$$(scripts/setup-edk2.sh | tail -1)" >/dev/null
	@cmake --build $(HOST_BUILD) -j $(JOBS)

# The whole host suite again under gcc's ASan and UBSan.
host-asan: edk2
	@cmake -S tests -B $(ASAN_BUILD) -DZQ_SANITIZE=ON -DEDK2_PATH="$$(scripts/setup-edk2.sh | tail -1)" >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# libFuzzer targets and the fault-injection sweep (clang, ASan, UBSan).
host-fuzz: edk2
	@CC=clang CXX=clang++ cmake -S tests -B $(FUZZ_BUILD) -DZQ_FUZZ=ON -DEDK2_PATH="$$(scripts/setup-edk2.sh | tail -1)" >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target zq_fuzz_all

test: firmware toolchains ovmf ovmf-sb host host-asan host-fuzz
	@ctest --test-dir $(HOST_BUILD) --output-on-failure -j $(JOBS)
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE firmware
	@ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS) -L fuzz

# make fuzz FUZZ_SECONDS=3600: every fuzzer for that long, one after another.
fuzz: host-fuzz
	@FUZZ_JOBS=$(FUZZ_JOBS) tests/fuzz/run-all.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Sizes against EDK II's own drivers, and instruction counts of the RELEASE
# machine code run on the host under callgrind. Not part of make test.
bench: edk2
	@ZQ_BUILD_JOBS=$(JOBS) python3 tests/bench/bench.py

# make run: boot the emulated machine, press the hotkey, print a transcript.
# make run INTERACTIVE=1: its console on this terminal; press Ctrl+\ yourself.
run: firmware ovmf
	@python3 tests/firmware/run_demo.py $(if $(INTERACTIVE),--interactive)

clean:
	rm -rf $(BUILD)
