# Thin wrapper over CMake: `make demo` builds the tool and runs it on a copy
# of a bundled movie; `make test` builds and runs every test, the packages
# of `make release` among them; `make release` builds the packages into
# dist/, and `make release-check` builds them twice from clones of the last
# commit to see that they come out the same.
BUILD := build
DEMO := $(BUILD)/demo.mov
# The flags field of the timecode description in tests/fixtures/df2997.mov.
DEMO_FLAGS_AT := 2358

.PHONY: all demo test test-native test-sanitize test-release fuzz release release-check clean

all:
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j2

# The copy gets flags 0x0B (drop-frame plus two more) so the change shows.
demo: all
	cp tests/fixtures/df2997.mov $(DEMO)
	printf '\000\000\000\013' | dd of=$(DEMO) bs=1 seek=$(DEMO_FLAGS_AT) conv=notrunc status=none
	$(BUILD)/tmcdflags $(DEMO)

test: test-native test-sanitize test-release

test-native: all
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j2

test-sanitize:
	cmake -S . -B build-asan -DTMCDFLAGS_SANITIZE=ON
	cmake --build build-asan -j2
	ctest --test-dir build-asan --output-on-failure --no-tests=error -j2

# The packages, unpacked: the .deb's program, the zip's exe under Wine.
test-release:
	tests/release/run.sh

# libFuzzer over the walk and patch for a bounded time (seconds).
FUZZ_SECONDS := 120
fuzz:
	tests/fuzz/run_fuzz.sh $(FUZZ_SECONDS)

release:
	pkg/release.sh

release-check:
	pkg/check_reproducible.sh

clean:
	rm -rf $(BUILD) build-asan build-win64 build-wine build-fuzz build-release dist
