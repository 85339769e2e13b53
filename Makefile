# make run | make test | make bench | make fuzz: thin wrappers over scripts/ and CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make test is what CI runs: warnings are errors in both its builds, and the sanitizer build speaks to a
# gateway under another service namespace, so that no test leans on the default one.
TEST_NAMESPACE ?= http://gateway.example/sms
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: run test deps build build-asan build-release install test-plain test-asan check tidy format-check format bench fuzz package package-check clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD)/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTROVIK_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/debug -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DTROVIK_SANITIZE=address;undefined" \
	  -DTROVIK_WERROR=ON -DTROVIK_SERVICE_NAMESPACE=$(TEST_NAMESPACE) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/asan -j $(JOBS)

# The programs as they are installed: optimised, no tests. bench shares the folder.
build-release: deps
	@cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTROVIK_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/release -j $(JOBS)

# make install [PREFIX=/usr/local] [DESTDIR=folder]: the release build under PREFIX, inside DESTDIR
# when one is given (a staging folder for a package).
PREFIX ?= /usr/local
install: build-release
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/release --prefix "$(PREFIX)"

run: build
	@scripts/run.sh $(BUILD)/debug

test-plain: build
	ctest --test-dir $(BUILD)/debug --output-on-failure -j $(JOBS)

test-asan: build-asan
	$(SANITIZE_ENV) ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

test: test-plain test-asan check package-check

# Static checks: clang-tidy (.clang-tidy) over the project's sources, clang-format (.clang-format) over
# every tracked C++ file.
check: tidy format-check

# Tracked files; in a tree without git history, every file there.
TIDY_DIRS = soap service history sms cli app sandbox fuzz
TIDY_SOURCES = $(or $(shell git ls-files $(addsuffix /*.cpp,$(TIDY_DIRS)) 2>/dev/null),$(wildcard $(addsuffix /*.cpp,$(TIDY_DIRS))))
tidy: build
	@echo "clang-tidy: $(words $(TIDY_SOURCES)) files"
	@printf '%s\n' $(TIDY_SOURCES) | xargs -P $(JOBS) -n 4 clang-tidy-14 -p $(BUILD)/debug --quiet 2>&1 \
	  | { grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$$' || true; } > $(BUILD)/tidy.log; \
	  cat $(BUILD)/tidy.log; ! grep -q -E '(^|: )(warning|error):|^Error while processing' $(BUILD)/tidy.log

FORMAT_SOURCES = $(or $(shell git ls-files '*.cpp' '*.h' 2>/dev/null),$(shell find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print))
format-check:
	@clang-format-14 --dry-run --Werror $(FORMAT_SOURCES)

format:
	@clang-format-14 -i $(FORMAT_SOURCES)

# make package: the Debian package, build/package/trovik-test_<version>_<architecture>.deb, from a release
# build of the three programs alone, with the prefix /usr and Debian's hardening flags (dpkg-buildflags;
# the binaries are stripped, so no -g).
PACKAGE_FLAGS = export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
  cxxflags="$$(dpkg-buildflags --get CXXFLAGS | sed 's/\(^\| \)-g\( \|$$\)/ /') $$(dpkg-buildflags --get CPPFLAGS)"; \
  ldflags="$$(dpkg-buildflags --get LDFLAGS)"
package: deps
	@$(PACKAGE_FLAGS); cmake -S . -B $(BUILD)/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DTROVIK_BUILD_TESTS=OFF -DTROVIK_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS=$$cxxflags" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$$ldflags" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/package -j $(JOBS)
	@rm -f $(BUILD)/package/trovik-test_*.deb
	@cd $(BUILD)/package && cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@ls $(BUILD)/package/trovik-test_*.deb

# lintian on the package: an error fails, warnings and notes are shown.
package-check: package
	lintian --tag-display-limit 0 --fail-on error $(BUILD)/package/trovik-test_*.deb

bench: deps
	@cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTROVIK_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/release -j $(JOBS)
	@$(BUILD)/release/bench/trovik-bench
	@$(BUILD)/release/bench/trovik-loop-bench
	@$(BUILD)/release/bench/trovik-sandbox-bench
	@$(BUILD)/release/bench/trovik-history-bench

# Every fuzz target runs FUZZ_SECONDS under ASan and UBSan, from its seeds in fuzz/corpus/<name>; what it
# finds new goes to $(BUILD)/fuzz/corpus/<name>, a crashing input to $(BUILD)/fuzz/crash-*.
FUZZ_SECONDS ?= 60
# Every fuzz/<name>_fuzz.cpp is a target.
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,%,$(sort $(wildcard fuzz/*_fuzz.cpp)))
FUZZ_FLAGS ?= -rss_limit_mb=2048 -timeout=10
fuzz: deps
	@cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DTROVIK_FUZZ=ON -DTROVIK_BUILD_TESTS=OFF "-DTROVIK_SANITIZE=address;undefined" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS) --target $(addprefix trovik-fuzz-,$(subst _,-,$(FUZZ_TARGETS)))
	@set -e; for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD)/fuzz/corpus/$$target; \
	  dict=; if [ -f fuzz/$$target.dict ]; then dict=-dict=fuzz/$$target.dict; fi; \
	  echo "== $$target: $(FUZZ_SECONDS) s"; \
	  log=$(BUILD)/fuzz/$$target.log; \
	  if ! $(SANITIZE_ENV) $(BUILD)/fuzz/fuzz/trovik-fuzz-$$(echo $$target | tr _ -) -max_total_time=$(FUZZ_SECONDS) \
	    $(FUZZ_FLAGS) -artifact_prefix=$(BUILD)/fuzz/ $$dict $(BUILD)/fuzz/corpus/$$target fuzz/corpus/$$target \
	    >$$log 2>&1; then tail -n 60 $$log; exit 1; fi; \
	  tail -n 1 $$log; \
	done

clean:
	rm -rf $(BUILD)
