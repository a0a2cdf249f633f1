# The user's entry points. Everything is built out of tree under build*/.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
# The few reports ThreadSanitizer makes inside libraries it cannot see into
# are listed, each with its reason, in tools/tsan.supp.
TSAN_OPTIONS_UNIT = suppressions=$(CURDIR)/tools/tsan.supp:second_deadlock_stack=1

.PHONY: all deps build test demo bench asan-build asan asan-e2e tsan-build tsan fuzz deb clean

all: build

deps:
	@bash tools/install-deps.sh

$(BUILD)/CMakeCache.txt:
	@bash tools/install-deps.sh
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	bash tools/demo.sh $(BUILD)/kiv

bench: build
	$(BUILD)/kiv_bench

asan-build:
	@bash tools/install-deps.sh
	cmake -S . -B build-asan -DKIV_SANITIZE=ON -DKIV_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)

# Unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: asan-build
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) -LE e2e

# The end-to-end tests against the sanitizer build: a sanitizer report from
# any process they start fails the run.
asan-e2e: asan-build
	JOBS=$(JOBS) bash tools/sanitizer-e2e.sh build-asan

tsan-build:
	@bash tools/install-deps.sh
	cmake -S . -B build-tsan -DKIV_TSAN=ON -DKIV_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-tsan -j $(JOBS)

# Unit tests under ThreadSanitizer, then the signals end-to-end test (reloads
# and log rotation while worker threads log) against that build: a report
# from any process fails the run.
tsan: tsan-build
	cd build-tsan && TSAN_OPTIONS="$(TSAN_OPTIONS_UNIT)" ctest --output-on-failure -j $(JOBS) -LE e2e
	JOBS=$(JOBS) bash tools/sanitizer-e2e.sh build-tsan -R '^e2e_signals$$'

# libFuzzer targets, built with clang into build-fuzz/.
fuzz:
	@bash tools/install-deps.sh
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKIV_FUZZ=ON -DKIV_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

# The Debian package, built with debhelper into build-deb/.
deb:
	@bash tools/install-deps.sh
	JOBS=$(JOBS) bash tools/make-deb.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-deb
