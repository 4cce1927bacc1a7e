# Entry points: `make test` (install deps, build, run every test), `make demo`, `make bench`,
# `make package` (.deb), `make image` (container image of the .deb),
# `make fuzz` (every fuzz target for FUZZ_SECONDS seconds each, 300 by default).
BUILD        ?= build/dev
ASAN_BUILD   ?= build/asan
TSAN_BUILD   ?= build/tsan
RELEASE_BUILD?= build/release
JOBS         ?= $(shell nproc)
CMAKE_FLAGS  ?=

.PHONY: all deps build test test-unit test-asan test-tsan test-fuzz fuzz demo bench package image format tidy \
        clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite: unit and integration tests on the regular build, then the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the data plane's under
# ThreadSanitizer, then every fuzz target once over its corpus and kept regression inputs.
test: deps build
	bash scripts/run-tests.sh $(BUILD) ''
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-fuzz

test-unit: build
	bash scripts/run-tests.sh $(BUILD) unit

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTAL_SANITIZE=asan $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit_tests
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  bash scripts/run-tests.sh $(ASAN_BUILD) unit

# The data plane's unit tests (QUIC transport, relay hub, handlers and workers, the mailbox and
# datagram pool they cross threads with) under ThreadSanitizer, at -O1 so that they run in
# minutes. The relay's tests drive it with the regular build's kestal-agent when that is built
# (they skip otherwise). Address randomisation is off for the
# run: ThreadSanitizer needs its fixed memory layout on kernels with more random mmap bits.
TSAN_RUN = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 setarch $$(uname -m) -R
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DKESTAL_SANITIZE=tsan $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_common unit_quic unit_relay
	$(TSAN_RUN) $(TSAN_BUILD)/unit_common --gtest_brief=1 --gtest_filter='Mailbox*:DatagramPool*'
	$(TSAN_RUN) $(TSAN_BUILD)/unit_quic --gtest_brief=1
	KESTAL_TEST_TOOLS=$(abspath $(BUILD)) $(TSAN_RUN) $(TSAN_BUILD)/unit_relay --gtest_brief=1

# The fuzz tree (clang + libFuzzer, ASan + UBSan) lives in build/fuzz.
test-fuzz: deps
	JOBS=$(JOBS) bash scripts/fuzz.sh replay

FUZZ_SECONDS ?= 300
fuzz: deps
	JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh run

demo: deps build
	bash scripts/demo.sh $(BUILD)

bench: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target all kestal_bench
	bash scripts/bench.sh $(RELEASE_BUILD)

# Debian package of the regular build (kestal-relay_<version>_<arch>.deb in $(BUILD)).
package: deps build
	cd $(BUILD) && cpack

# Container image of that package on a Debian 12 minbase made by mmdebstrap, in podman's storage
# as localhost/kestal-relay:<version> and :latest (run as root); prints its name and size.
image: package
	bash scripts/build-image.sh \
	  "$$(ls -t $(BUILD)/kestal-relay_*.deb | head -n1)"

format:
	find src tests tools bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

tidy: $(BUILD)/build.ninja
	find src -name '*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf build
