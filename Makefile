# Ternova: `make run` builds and starts the program, `make test` builds with
# sanitizers and runs every test, `make bench` runs the benchmarks (all of them,
# or those named in BENCH, e.g. `make bench BENCH="curve_ops ssh_bench"`).
# Each first installs the Debian packages that are missing.

JOBS ?= $(shell nproc)
# Also the job count of the nested daemon builds (bin/CMakeLists.txt) when a tree is configured.
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
CMAKE_FLAGS ?=
TEST_DIR := build/test
RELEASE_DIR := build/release
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan

.PHONY: all deps run test bench fuzz format clean

all: run

deps:
	@bash scripts/phase.sh "install packages" bash scripts/install-deps.sh

run: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREL_BUILD_TESTS=OFF -DTREL_BUILD_APP=ON $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@bash scripts/run-newest.sh $(RELEASE_DIR)

# Every test with AddressSanitizer and UndefinedBehaviorSanitizer, then the tests
# where threads meet (the app's bridge, the SSH client, the session connection)
# with ThreadSanitizer, in a tree of their own. Both trees are unity builds (see
# CMakeLists.txt) with line-table debug information, so that CI fits a small machine.
# Each step is a phase whose time .ci/run prints (scripts/phase.sh).
TEST_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREL_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON
test: deps
	@bash scripts/phase.sh "configure (ASan/UBSan)" cmake -S . -B $(TEST_DIR) $(TEST_FLAGS) -DTREL_SANITIZE=ON -DTREL_WERROR=ON $(CMAKE_FLAGS)
	@bash scripts/phase.sh "build (ASan/UBSan)" cmake --build $(TEST_DIR) -j $(JOBS)
	@bash scripts/phase.sh "tests (ASan/UBSan)" bash scripts/run-tests.sh $(TEST_DIR) $(JOBS)
	@bash scripts/phase.sh "configure (TSan)" cmake -S . -B $(TSAN_DIR) $(TEST_FLAGS) -DTREL_TSAN=ON -DTREL_DAEMON_BUILDS=OFF $(CMAKE_FLAGS)
	@bash scripts/phase.sh "build (TSan)" cmake --build $(TSAN_DIR) -j $(JOBS)
	@TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1" bash scripts/phase.sh "tests (TSan)" bash scripts/run-tests.sh $(TSAN_DIR) $(JOBS)

bench: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREL_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@bash scripts/run-benches.sh $(RELEASE_DIR) $(BENCH)

fuzz:
	@bash scripts/install-deps.sh fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREL_SANITIZE=ON -DTREL_LIBFUZZER=ON -DTREL_BUILD_TESTS=OFF -DTREL_BUILD_BENCH=OFF -DTREL_BUILD_APP=OFF -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@echo "libFuzzer binaries are in $(FUZZ_DIR)/fuzz. libFuzzer adds new inputs to the first corpus directory given, so give it one of its own before the seeds, e.g."
	@echo "  mkdir -p $(FUZZ_DIR)/corpus/message_fuzz && $(FUZZ_DIR)/fuzz/message_fuzz $(FUZZ_DIR)/corpus/message_fuzz fuzz/corpus/message_fuzz"

format:
	find src tests bench fuzz app host -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
