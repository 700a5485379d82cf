# Two entry points: `make run` installs what building and running Helmwise
# need, builds the program alone and starts it; `make test` installs the
# rest (the test and check tools, the node packages), builds and runs every
# test.
.PHONY: run test test-lane-default test-lane-checks test-lane-static deps deps-run deps-system layering format-check lint tidy build build-run \
        build-asan unit unit-asan unit-tsan fuzz bench format clean

# Recipes fail when any command of a pipe fails (the lanes of `make test`
# pipe their lines through a prefix).
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

# The compilers and clang-tidy ask the kernel for memory in huge pages where
# it grants them on request: a tenth fewer seconds, and far fewer page faults
# on a machine where those are dear. It touches no test.
COMPILE_ENV = GLIBC_TUNABLES=glibc.malloc.hugetlb=1

FORMAT_FILES = find src tests bench fuzz -name '*.cpp' -o -name '*.h' -o -name '*.c'

deps:
	@scripts/install-deps

# Only what building and running the program need.
deps-run:
	@scripts/install-deps --run

# The Debian packages alone: what the builds that configure no browser test
# (tidy's, the sanitizers') and clang-format need.
deps-system:
	@scripts/install-deps --system

build: deps
	@cmake --preset default -DBUILD_TESTING=ON >/dev/null
	@$(COMPILE_ENV) cmake --build --preset default

# The same build folder configured without the tests (which would look for
# their tools), and only the program's two targets built: what `make test`
# builds later reuses every object.
build-run: deps-run
	@cmake --preset default -DBUILD_TESTING=OFF >/dev/null
	@$(COMPILE_ENV) cmake --build --preset default --target helmwise helmwise_window

build-asan: deps-system
	@cmake --preset asan >/dev/null
	@$(COMPILE_ENV) cmake --build --preset asan

run: build-run
	./build/default/helmwise

# As many tests side by side as there are processors, and at least four:
# most wait on processes and servers more than they compute. A test that
# drives a browser or a window counts as two.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 4 ? 4 : n )))
unit: build
	ctest --preset default -j $(TEST_JOBS)

# The sanitizer builds hold only the unit tests (and the fuzz targets).
unit-asan: build-asan
	ctest --preset asan -j $(TEST_JOBS)

# The command layer's threads, the installer's reader threads and exports of
# the diagnostics bundle side by side, under ThreadSanitizer (with the reports
# tests/tsan-suppressions.txt explains away); like the ASan build's, their
# plain tests run as a few processes a program.
TSAN_PROGRAMS = unit_shell unit_codex_app unit_diagnostics
unit-tsan: deps-system
	@cmake --preset tsan >/dev/null
	@$(COMPILE_ENV) cmake --build --preset tsan --target $(TSAN_PROGRAMS)
	ctest --preset tsan -j $(TEST_JOBS)

# Only src/os/ calls the system, and no folder includes a library it does not
# link (scripts/layering.txt); checked before anything is built.
layering:
	@scripts/check-layering

# The tree stays as clang-format writes it (`make format` mends drift).
format-check: deps-system
	@$(FORMAT_FILES) | xargs clang-format --dry-run -Werror

# clang-tidy over src/ with .clang-tidy's checks, every file each time, in
# parallel; a finding of a check named in WarningsAsErrors fails it. It reads
# the compile database of the "tidy" preset, which is only configured: each
# file on its own, without batches or precompiled headers. The tests are
# left out: gtest's macros are most of what it would find there. Debian 12's
# clang-tidy 22 runs the checks on the project's code and not on the
# library headers around it, where its findings were never shown: half the
# time of the release before.
TIDY_JOBS ?= $(shell nproc)
tidy: deps-system
	@cmake --preset tidy >/dev/null
	@$(COMPILE_ENV) run-clang-tidy-22 -p build/tidy -j $(TIDY_JOBS) -quiet '^$(CURDIR)/src/.*\.cpp$$'

# The page's JavaScript and its browser tests: ESLint (with the rule that a
# view imports neither the frame nor another view) and Prettier's layout.
JS_FILES = 'frontend/**/*.js' 'tests/e2e/**/*.mjs' eslint.config.mjs
lint: deps
	@npx --no-install eslint $(JS_FILES)
	@npx --no-install prettier --check --log-level warn $(JS_FILES)

# `make test`: three lanes side by side, each running its steps in turn and
# prefixing its lines with its name:
# - default: the program's build and its tests, then the ThreadSanitizer
#   build and its tests;
# - checks, niced below it: tidy, the ASan build and its tests, on what the
#   first leaves (its tests wait on processes, servers and windows more than
#   they compute); tidy first, which measured faster than the ASan build
#   first (the two builds' tests that take turns at the DevTools ports wait
#   for each other by a lock file);
# - static: the checks that need no build.
# Only default and static wait for the node packages (the browser tests'
# configuration and ESLint need them); checks starts on the Debian packages
# alone.
LANE_DEFAULT = unit unit-tsan
LANE_CHECKS = tidy unit-asan
LANE_STATIC = layering format-check lint
test: deps-system
	@$(MAKE) --no-print-directory -j 3 test-lane-default test-lane-checks test-lane-static

# $(call lane,<name>,<steps>,<niceness>)
lane = { $(foreach step,$(2),nice -n $(3) $(MAKE) --no-print-directory $(step) &&) true; } 2>&1 \
  | sed -u 's/^/[$(1)] /'
test-lane-default:
	@$(call lane,default,$(LANE_DEFAULT),0)
test-lane-checks:
	@$(call lane,checks,$(LANE_CHECKS),10)
test-lane-static:
	@$(call lane,static,$(LANE_STATIC),0)

# The fuzz targets (clang + libFuzzer) for a few seconds each; `make test`
# runs them too, as part of the ASan build's tests.
fuzz: build-asan
	ctest --preset asan -R '^fuzz_'

# Every figure is printed even when one misses its bound, and the run fails
# if any did.
bench: build
	@failed=0; \
	./build/default/bench/token_helper_startup ./build/default/helmwise || failed=1; \
	./build/default/bench/system_status_bench || failed=1; \
	./build/default/bench/setup_run_bench || failed=1; \
	./build/default/bench/change_history_bench || failed=1; \
	./build/default/bench/theme_injection_bench || failed=1; \
	./build/default/tests/unit_shell --gtest_filter='HostileServices.*' >/dev/null || failed=1; \
	column -t -s "$$(printf '\t')" build/default/figures/hostile_services.tsv || failed=1; \
	cmake --build --preset default --target bench_window || failed=1; \
	exit $$failed

format:
	@$(FORMAT_FILES) | xargs clang-format -i
	@npx --no-install prettier --write --log-level warn $(JS_FILES)

clean:
	rm -rf build
