# make run | make test | make bench: thin wrappers over scripts/ and CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test deps build build-asan test-plain test-asan bench fuzz clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD)/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/debug -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DTROVIK_SANITIZE=address;undefined" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/asan -j $(JOBS)

run: build
	@$(BUILD)/debug/cli/trovik-call --list

test-plain: build
	ctest --test-dir $(BUILD)/debug --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

test: test-plain test-asan

bench: deps
	@cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTROVIK_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/release -j $(JOBS)
	@$(BUILD)/release/bench/trovik-bench
	@$(BUILD)/release/bench/trovik-loop-bench

# FUZZ_SECONDS bounds the run; the corpus grows in build/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTROVIK_FUZZ=ON -DTROVIK_BUILD_TESTS=OFF "-DTROVIK_SANITIZE=address;undefined" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS)
	@mkdir -p $(BUILD)/fuzz/corpus && cp -n fuzz/corpus/decode_response/* $(BUILD)/fuzz/corpus/
	@$(BUILD)/fuzz/fuzz/trovik-fuzz-decode-response -max_total_time=$(FUZZ_SECONDS) -dict=fuzz/decode_response.dict $(BUILD)/fuzz/corpus

clean:
	rm -rf $(BUILD)
