# Two entry points: `make run` builds and starts Helmwise, `make test`
# installs what is missing, builds and runs every test.
.PHONY: run test deps layering format-check lint tidy build build-asan unit unit-asan unit-tsan fuzz bench format clean

FORMAT_FILES = find src tests bench fuzz -name '*.cpp' -o -name '*.h' -o -name '*.c'

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan

run: build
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
# tests/tsan-suppressions.txt explains away). The three programs run at once,
# each printing its report when it ends.
TSAN_PROGRAMS = unit_shell unit_codex_app unit_diagnostics
TSAN_RUN = TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan-suppressions.txt"
unit-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target $(TSAN_PROGRAMS)
	@$(MAKE) --no-print-directory -O -j $(words $(TSAN_PROGRAMS)) $(addprefix tsan-run-,$(TSAN_PROGRAMS))

tsan-run-%:
	$(TSAN_RUN) ./build/tsan/tests/$*

# Only src/os/ calls the system, and no folder includes a library it does not
# link (scripts/layering.txt); checked before anything is built.
layering:
	@scripts/check-layering

# The tree stays as clang-format writes it (`make format` mends drift).
format-check: deps
	@$(FORMAT_FILES) | xargs clang-format --dry-run -Werror

# clang-tidy over src/ with .clang-tidy's checks, every file each time, in
# parallel; a finding of a check named in WarningsAsErrors fails it. It reads
# the compile database of the "tidy" preset, which is only configured: each
# file on its own, without batches or precompiled headers. The tests are
# left out: gtest's macros are most of what it would find there.
TIDY_JOBS ?= $(shell nproc)
tidy: deps
	@cmake --preset tidy >/dev/null
	@run-clang-tidy-14 -p build/tidy -j $(TIDY_JOBS) -quiet '^$(CURDIR)/src/.*\.cpp$$'

# The page's JavaScript and its browser tests: ESLint (with the rule that a
# view imports neither the frame nor another view) and Prettier's layout.
JS_FILES = 'frontend/**/*.js' 'tests/e2e/**/*.mjs' eslint.config.mjs
lint: deps
	@npx --no-install eslint $(JS_FILES)
	@npx --no-install prettier --check --log-level warn $(JS_FILES)

test: layering format-check lint unit tidy unit-asan unit-tsan

# The fuzz targets (clang + libFuzzer) for a few seconds each; `make test`
# runs them too, as part of the ASan build's tests.
fuzz: build-asan
	ctest --preset asan -R '^fuzz_'

bench: build
	./build/default/bench/token_helper_startup ./build/default/helmwise
	./build/default/bench/system_status_bench
	./build/default/bench/setup_run_bench
	./build/default/bench/theme_injection_bench
	./build/default/tests/unit_shell --gtest_filter='HostileServices.*' >/dev/null
	column -t -s "$$(printf '\t')" build/default/figures/hostile_services.tsv
	cmake --build --preset default --target bench_window

format:
	@$(FORMAT_FILES) | xargs clang-format -i
	@npx --no-install prettier --write --log-level warn $(JS_FILES)

clean:
	rm -rf build
