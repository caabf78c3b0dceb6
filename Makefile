# Entry points for people and CI. `make demo` and `make test` do all the
# set-up a fresh Debian machine needs (packages are installed when run as root).

BUILD      ?= build
SAN_BUILD  ?= $(BUILD)/asan
TSAN_BUILD ?= $(BUILD)/tsan
# System-mode build (test-system). `make ubus-standin` installs the bundled
# libubox/libubus as upstream lays them out (STANDIN_PREFIX), for trying the
# bundled layer as a system install.
SYS_BUILD      ?= $(BUILD)/system
STANDIN_BUILD  ?= $(BUILD)/ubus-standin
STANDIN_PREFIX ?= $(BUILD)/ubus-prefix
PREFIX         ?=
# Real upstream libubox/ubus, built from their archives (UPSTREAM_SRC: the
# shared folder beside the checkout, or beside its parent for a worktree one
# level deeper) into UPSTREAM_DIR/prefix for the suites that run against them.
UPSTREAM_SRC   ?= $(firstword $(wildcard $(abspath ../shared/upstream) $(abspath ../../shared/upstream)) \
                    $(abspath ../shared/upstream))
UPSTREAM_DIR   ?= $(BUILD)/upstream
UPSTREAM_PREFIX = $(UPSTREAM_DIR)/prefix
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

DEB_PACKAGES = cmake make g++ pkg-config binutils libgtest-dev libgmock-dev \
               libbenchmark-dev libjson-c-dev clang libclang-rt-14-dev \
               doxygen groff-base

.PHONY: all deps build install docs demo test test-san test-tsan test-system test-upstream test-upstream-compat test-differential differential-long ubus-standin upstream bench fuzz-long clean

all: build

deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    (apt-get install -y --no-install-recommends $$missing || \
	     (apt-get update && apt-get install -y --no-install-recommends $$missing)) >/dev/null; \
	  else \
	    echo "Missing Debian packages:$$missing (run as root to install them)"; exit 1; \
	  fi; \
	fi

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Installs under the configured prefix (CMAKE_ARGS=-DCMAKE_INSTALL_PREFIX=...,
# default /usr/local); DESTDIR=/some/stage puts the whole tree below a folder.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# The API reference from the header comments: $(BUILD)/docs/api/html/index.html.
docs: build
	cmake --build $(BUILD) --target docs

demo: build
	cmake --build $(BUILD) --target demo

# Every test through ctest; then, from UPSTREAM_SRC (one "skipped" line each
# when its archives are absent), upstream's own test programs and examples
# against the bundled layer, a short differential run of both layers, and
# the system-mode suite against the real upstream libubox/libubus/ubusd; then, when clang is there, everything again
# under ASan and UBSan together with short runs of the fuzz targets, and the
# concurrent sends under ThreadSanitizer.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE bench
	$(MAKE) --no-print-directory test-upstream-compat
	$(MAKE) --no-print-directory test-differential
	$(MAKE) --no-print-directory test-upstream
	@if command -v clang >/dev/null && command -v clang++ >/dev/null; then \
	  $(MAKE) --no-print-directory test-san && $(MAKE) --no-print-directory test-tsan; \
	else echo "clang not found: sanitizer build and fuzz runs skipped"; fi

# The bundled libubox, libblobmsg_json, libubus and ubusd alone, installed into
# STANDIN_PREFIX in upstream's layout: include/libubox/*.h, include/libubus.h,
# ubusmsg.h, ubus_common.h, lib/*.so (unversioned), sbin/ubusd: the component
# ubus with the prefix itself as its folder.
ubus-standin: deps
	rm -rf $(STANDIN_PREFIX)
	cmake -S . -B $(STANDIN_BUILD) -DVYN_UBUS=bundled -DVYN_BUILD_TESTS=OFF -DVYN_BUILD_BENCH=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(abspath $(STANDIN_PREFIX)) -DCMAKE_INSTALL_LIBDIR=lib -DVYN_BUNDLED_INSTALL_DIR=.
	cmake --build $(STANDIN_BUILD) -j $(JOBS) --target ubox blobmsg_json ubus ubusd ubus_cli
	cmake --install $(STANDIN_BUILD) --component ubus

# Upstream libubox, libubus, ubusd and the ubus CLI from UPSTREAM_SRC, built
# and installed into UPSTREAM_PREFIX (reused while the archives stay the same).
# Exits 3 when the archives are absent.
upstream: deps
	JOBS=$(JOBS) cmake/upstream.sh "$(UPSTREAM_SRC)" "$(UPSTREAM_DIR)"

# Builds and runs the suite against the libubox/libubus installed in PREFIX
# (headers in PREFIX/include, libraries in PREFIX/lib, PREFIX/sbin/ubusd).
# Tests of the bundled layer itself are not built in this mode.
test-system: deps
	@if [ -z "$(PREFIX)" ]; then echo "usage: make test-system PREFIX=<libubox/libubus install prefix>"; exit 2; fi
	cmake -S . -B $(SYS_BUILD) -U 'VYN_SYS_*' -DVYN_UBUS=system -DCMAKE_PREFIX_PATH=$(abspath $(PREFIX)) \
	  -DVYN_BUILD_FUZZ=OFF -DVYN_SANITIZE=OFF $(CMAKE_ARGS)
	cmake --build $(SYS_BUILD) -j $(JOBS)
	ctest --test-dir $(SYS_BUILD) --output-on-failure -j $(JOBS) -LE bench

# The system-mode suite against upstream built from UPSTREAM_SRC.
test-upstream: deps
	@if [ -z "$(wildcard $(UPSTREAM_SRC)/libubox-*.tar.gz)" ] || [ -z "$(wildcard $(UPSTREAM_SRC)/ubus-*.tar.gz)" ]; then \
	  echo "system-mode suite against upstream skipped: no libubox/ubus archives in $(UPSTREAM_SRC)"; \
	else \
	  JOBS=$(JOBS) cmake/upstream.sh "$(UPSTREAM_SRC)" "$(UPSTREAM_DIR)" && \
	  $(MAKE) --no-print-directory test-system PREFIX=$(UPSTREAM_PREFIX); \
	fi

# libubox's own test programs and ubus's examples from UPSTREAM_SRC, built
# against upstream and against the bundled layer in upstream's layout
# (ubus-standin): the same output and exit status on every input
# (tests/compat/upstream; one "skipped" line when the archives are absent).
test-upstream-compat: deps
	@if [ -z "$(wildcard $(UPSTREAM_SRC)/libubox-*.tar.gz)" ] || [ -z "$(wildcard $(UPSTREAM_SRC)/ubus-*.tar.gz)" ]; then \
	  echo "upstream test programs and examples skipped: no libubox/ubus archives in $(UPSTREAM_SRC)"; \
	else \
	  JOBS=$(JOBS) cmake/upstream.sh "$(UPSTREAM_SRC)" "$(UPSTREAM_DIR)" && \
	  $(MAKE) --no-print-directory ubus-standin && \
	  tests/compat/upstream/programs.sh $(UPSTREAM_DIR) $(STANDIN_PREFIX) $(BUILD)/upstream-programs && \
	  tests/compat/upstream/examples.sh $(UPSTREAM_DIR) $(STANDIN_PREFIX) $(BUILD)/upstream-examples; \
	fi

# With upstream built (make upstream), the differential tests run here too,
# the bundled side under the sanitizers.
# The bundled layer against upstream's, input by input: the library calls
# through two processes (one per layer) and both daemons on private sockets,
# every difference either listed in tests/differential/differences.txt or a
# failure (tests/differential/README.md). A short run of each, under a
# minute; one "skipped" line without the archives.
DIFF_UPSTREAM_ARG = $(if $(wildcard $(UPSTREAM_PREFIX)/include/libubox/blob.h),-DVYN_UPSTREAM_PREFIX=$(abspath $(UPSTREAM_PREFIX)))

test-differential: deps
	@if [ -z "$(wildcard $(UPSTREAM_SRC)/libubox-*.tar.gz)" ] || [ -z "$(wildcard $(UPSTREAM_SRC)/ubus-*.tar.gz)" ]; then \
	  echo "differential tests skipped: no libubox/ubus archives in $(UPSTREAM_SRC)"; \
	else \
	  JOBS=$(JOBS) cmake/upstream.sh "$(UPSTREAM_SRC)" "$(UPSTREAM_DIR)" && \
	  cmake -S . -B $(BUILD) -DVYN_UPSTREAM_PREFIX=$(abspath $(UPSTREAM_PREFIX)) $(CMAKE_ARGS) >/dev/null && \
	  cmake --build $(BUILD) -j $(JOBS) --target differential && \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L differential; \
	fi

test-san: deps
	CC=clang CXX=clang++ cmake -S . -B $(SAN_BUILD) -DVYN_SANITIZE=ON -DVYN_BUILD_FUZZ=ON \
	  -DVYN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(DIFF_UPSTREAM_ARG) $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# The tests labelled "threads" (concurrent sends) built with ThreadSanitizer
# on the bundled layer; only what they need is built.
test-tsan: deps
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -DVYN_TSAN=ON -DVYN_UBUS=bundled \
	  -DVYN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target transport_threads ubusd
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -L threads

# Every benchmark, each writing its figures as JSON too; then one table of
# them all (bench/table). BENCH_ARGS go to every benchmark. The allocator
# keeps its defaults, as in a user's process; BENCH_TUNED run once more with
# it tuned (VYN_BENCH_TUNED_ALLOCATOR, bench/bench_message.h), into a second
# table (tuned/ of BENCH_OUT).
BENCH_OUT   ?= $(BUILD)/bench-results
BENCH_ARGS  ?= --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
BENCH_TUNED ?= bench_codec bench_json

bench: build
	@rm -rf $(BENCH_OUT); mkdir -p $(BENCH_OUT)/tuned; failed=""; \
	for b in $(BUILD)/bin/bench_*; do \
	  echo "== $$b"; \
	  $$b $(BENCH_ARGS) --benchmark_out=$(BENCH_OUT)/$$(basename $$b).json \
	    --benchmark_out_format=json || failed="$$failed $$(basename $$b)"; \
	done; \
	for b in $(BENCH_TUNED); do \
	  echo "== $(BUILD)/bin/$$b, allocator tuned"; \
	  VYN_BENCH_TUNED_ALLOCATOR=1 $(BUILD)/bin/$$b $(BENCH_ARGS) --benchmark_out=$(BENCH_OUT)/tuned/$$b.json \
	    --benchmark_out_format=json || failed="$$failed $$b(tuned)"; \
	done; \
	echo; echo "== speed table (the allocator as a user's process has it)"; \
	$(BUILD)/bin/speed_table $(BENCH_OUT)/*.json | tee $(BENCH_OUT)/table.txt; \
	echo; echo "== speed table, allocator tuned ($(BENCH_TUNED))"; \
	$(BUILD)/bin/speed_table $(BENCH_OUT)/tuned/*.json | tee $(BENCH_OUT)/table-tuned.txt; \
	echo; $(MAKE) --no-print-directory -s footprint >$(BENCH_OUT)/footprint.txt || failed="$$failed footprint"; \
	tee -a $(BENCH_OUT)/table.txt <$(BENCH_OUT)/footprint.txt; \
	if [ -n "$$failed" ]; then echo "failed:$$failed"; exit 1; fi

# Cross build for another CPU, CROSS a Debian cross triplet (big-endian 32-bit
# MIPS by default): json-c and GoogleTest built for it (cmake/cross-deps.sh),
# the library, the bundled layer, the tool and the tests cross-built with the
# warnings as errors, and the whole suite run under qemu-user.
CROSS       ?= mips-linux-gnu
CROSS_DEPS  ?= $(BUILD)/cross-deps-$(CROSS)
CROSS_BUILD ?= $(BUILD)/cross-$(CROSS)
CROSS_CMAKE  = -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/cross-toolchain.cmake) -DVYN_CROSS=$(CROSS) \
               -DVYN_CROSS_ROOT=$(abspath $(CROSS_DEPS))/root -DVYN_UBUS=bundled -DVYN_BUILD_BENCH=OFF
# Footprint: the files a device carries, -Os and stripped (the rows after
# `make bench`'s speed table).
FOOTPRINT_BUILD ?= $(BUILD)/footprint-$(CROSS)
# The router's bound on the library (MIPS release build); none elsewhere.
FOOTPRINT_LIMIT ?= $(if $(filter mips-linux-gnu,$(CROSS)),65536)

.PHONY: cross-deps test-cross footprint

cross-deps: deps
	JOBS=$(JOBS) cmake/cross-deps.sh $(CROSS) $(CROSS_DEPS)

test-cross: cross-deps
	cmake -S . -B $(CROSS_BUILD) $(CROSS_CMAKE) $(CMAKE_ARGS)
	cmake --build $(CROSS_BUILD) -j $(JOBS)
	ctest --test-dir $(CROSS_BUILD) --output-on-failure -j $(JOBS) -LE bench

footprint: cross-deps
	cmake -S . -B $(FOOTPRINT_BUILD) $(CROSS_CMAKE) -DVYN_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
	cmake --build $(FOOTPRINT_BUILD) -j $(JOBS) --target vynhelper helper ubox ubus ubusd >/dev/null
	@cmake/footprint.sh $(CROSS)-strip $(FOOTPRINT_BUILD) $(CROSS) $(FOOTPRINT_LIMIT)

# Every fuzz target at once for FUZZ_MINUTES on FUZZ_CORES cores (default:
# all), built optimised with ASan and UBSan in FUZZ_BUILD; then each corpus
# under fuzz/ minimised with what the run found, and a table of inputs,
# speed, coverage and findings (also in FUZZ_BUILD/fuzz-long/table.txt).
# A finding fails it and lands in its corpus as regress-*: see fuzz/campaign.sh.
FUZZ_BUILD   ?= $(BUILD)/fuzz
FUZZ_MINUTES ?= 60
FUZZ_CORES   ?= $(shell nproc 2>/dev/null || echo 2)

fuzz-long: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DVYN_SANITIZE=ON -DVYN_BUILD_FUZZ=ON \
	  -DVYN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	fuzz/campaign.sh $(FUZZ_BUILD)/fuzz/targets.txt $(FUZZ_BUILD)/fuzz-long \
	  $$(( $(FUZZ_MINUTES) * 60 )) $(FUZZ_CORES)

# The long differential run beside fuzz-long: DIFF_INPUTS library inputs and
# DIFF_SEQUENCES daemon sequences over DIFF_SHARDS processes of each, the
# bundled side built with ASan and UBSan (DIFF_BUILD); its figures in
# DIFF_BUILD/differential-long/figures.txt.
DIFF_BUILD     ?= $(BUILD)/differential
DIFF_INPUTS    ?= 1000000
DIFF_SEQUENCES ?= 5000
DIFF_SHARDS    ?= 4

differential-long: deps
	JOBS=$(JOBS) cmake/upstream.sh "$(UPSTREAM_SRC)" "$(UPSTREAM_DIR)"
	CC=clang CXX=clang++ cmake -S . -B $(DIFF_BUILD) -DVYN_SANITIZE=ON -DVYN_BUILD_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYN_UPSTREAM_PREFIX=$(abspath $(UPSTREAM_PREFIX)) $(CMAKE_ARGS)
	cmake --build $(DIFF_BUILD) -j $(JOBS) --target differential
	tests/differential/long-run.sh $(DIFF_BUILD) $(abspath $(UPSTREAM_PREFIX)) $(DIFF_BUILD)/differential-long \
	  $(DIFF_SHARDS) $(DIFF_INPUTS) $(DIFF_SEQUENCES)

clean:
	rm -rf $(BUILD)
