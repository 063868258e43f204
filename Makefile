# Thin wrapper over CMake: `make demo` builds the tool and runs it on a copy
# of a bundled movie; `make test` installs what the tests need
# (tests/install_deps.sh) and runs every test: native, under the
# sanitizers, as i386 programs under QEMU, and the packages of
# `make release`; `make release` builds the packages into dist/, and
# `make release-check` builds them twice from clones of the last commit to
# see that they come out the same.
BUILD := build
DEMO := $(BUILD)/demo.mov
# The flags field of the timecode description in tests/fixtures/df2997.mov.
DEMO_FLAGS_AT := 2358
# Under `make test` a tool that a test needs and the machine lacks stops
# the configure step, instead of leaving that test out.
ALL_TESTS := -DTMCDFLAGS_ALL_TESTS=ON
CTEST := ctest --output-on-failure --no-tests=error -j2

.PHONY: all demo deps test test-native test-sanitize test-i386 test-aarch64 test-release fuzz release release-check clean
# The stages of `make test` run one after the other, each building with -j2.
.NOTPARALLEL:

all:
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j2

# The copy gets flags 0x0B (drop-frame plus two more) so the change shows.
demo:
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j2 --target tmcdflags
	cp tests/fixtures/df2997.mov $(DEMO)
	printf '\000\000\000\013' | dd of=$(DEMO) bs=1 seek=$(DEMO_FLAGS_AT) conv=notrunc status=none
	$(BUILD)/tmcdflags $(DEMO)

deps:
	tests/install_deps.sh

test: deps test-native test-sanitize test-i386 test-aarch64 test-release

test-native:
	cmake -S . -B $(BUILD) $(ALL_TESTS)
	cmake --build $(BUILD) -j2
	$(CTEST) --test-dir $(BUILD)

test-sanitize:
	cmake -S . -B build-asan -DTMCDFLAGS_SANITIZE=ON $(ALL_TESTS)
	cmake --build build-asan -j2
	$(CTEST) --test-dir build-asan

# 32-bit size_t and pointers on any x86-64 kernel: i386 programs that CTest
# runs through qemu-i386, with GoogleTest built from Debian's sources.
test-i386:
	cmake -S . -B build-i386 --toolchain cmake/toolchain-i686-linux.cmake \
		-DTMCDFLAGS_GTEST_SOURCE=/usr/src/googletest $(ALL_TESTS)
	cmake --build build-i386 -j2
	$(CTEST) --test-dir build-i386

# The other machine the Linux packages are built for: arm64 programs that
# CTest runs through qemu-aarch64.
test-aarch64:
	cmake -S . -B build-aarch64 --toolchain cmake/toolchain-aarch64-linux.cmake \
		-DTMCDFLAGS_GTEST_SOURCE=/usr/src/googletest $(ALL_TESTS)
	cmake --build build-aarch64 -j2
	$(CTEST) --test-dir build-aarch64

# The packages, unpacked: the .deb's program, the zip's exe under Wine;
# the .rpm installed by rpm in a root of its own.
test-release:
	tests/release/run.sh

# libFuzzer over the walk and patch for a bounded time (seconds), then for
# half as long over a modelled WAN share.
FUZZ_SECONDS := 120
fuzz:
	tests/fuzz/run_fuzz.sh $(FUZZ_SECONDS)

release:
	pkg/release.sh

release-check:
	pkg/check_reproducible.sh

clean:
	rm -rf $(BUILD) build-asan build-i386 build-aarch64 build-win64 build-wine build-fuzz build-release dist
