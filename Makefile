# The two commands of the README, and the few around them.
#   make run    install what is missing, build, start the server on ./data
#   make test   install what is missing, build with sanitizers, run every test
#   make bench  release build and the benchmarks (not part of the tests)

SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_TEST := build/test
BUILD_RELEASE := build/release
BUILD_TSAN := build/tsan
BUILD_FUZZ := build/fuzz
CMAKE_GEN := -G Ninja

.PHONY: all deps build test test-tsan fuzz run bench clean format

all: build

deps:
	@scripts/install-deps

$(BUILD_RELEASE)/build.ninja:
	cmake -S . -B $(BUILD_RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPALVERO_TESTS=OFF

build: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

$(BUILD_TEST)/build.ninja:
	cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DPALVERO_SANITIZE=ON

test: deps $(BUILD_TEST)/build.ninja
	cmake --build $(BUILD_TEST) -j $(JOBS)
	@scripts/check-layering $(BUILD_TEST)
	cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1 ctest -j $(JOBS) --output-on-failure
	@scripts/run-fuzz $(BUILD_FUZZ)
	@scripts/run-e2e $(BUILD_TEST)

$(BUILD_TSAN)/build.ninja:
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DPALVERO_TSAN=ON

test-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && ctest -j $(JOBS) --output-on-failure

fuzz: deps
	@PALVERO_FUZZ_SECONDS=$${PALVERO_FUZZ_SECONDS:-60} scripts/run-fuzz $(BUILD_FUZZ)

run: build
	@scripts/run-server $(BUILD_RELEASE)

bench: deps
	@scripts/run-bench

clean:
	rm -rf build

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i
