# Entry points for people and CI. `make demo` and `make test` do all the
# set-up a fresh Debian machine needs (packages are installed when run as root).

BUILD      ?= build
SAN_BUILD  ?= $(BUILD)/asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

DEB_PACKAGES = cmake make g++ pkg-config binutils libgtest-dev libgmock-dev \
               libbenchmark-dev libjson-c-dev clang libclang-rt-14-dev

.PHONY: all deps build demo test test-san bench clean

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

demo: build
	./examples/demo.sh $(BUILD)/bin

# Every test through ctest; then, when clang is there, everything again under
# ASan and UBSan together with short runs of the fuzz targets.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE bench
	@if command -v clang >/dev/null && command -v clang++ >/dev/null; then \
	  $(MAKE) --no-print-directory test-san; \
	else echo "clang not found: sanitizer build and fuzz runs skipped"; fi

test-san: deps
	CC=clang CXX=clang++ cmake -S . -B $(SAN_BUILD) -DVYN_SANITIZE=ON -DVYN_BUILD_FUZZ=ON \
	  -DVYN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bin/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
