# Thin wrapper around CMake and Ninja.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
PREFIX ?= /usr/local
DESTDIR ?=
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all binary static build-deps deps bench-deps test test-sanitize demo install bench clean

# configure DIR,OPTIONS: configures DIR when it has no build files yet.
# Given CMAKE_FLAGS, it configures DIR afresh (no cached settings) with
# OPTIONS and those flags alone, also when it exists: "make test
# CMAKE_FLAGS=-DORVAND_WERROR=ON" on a tree already built then compiles
# what CI compiles, with warnings as errors. CMake's own report goes to
# DIR/configure.log, shown when it fails.
define configure
	@if [ ! -f $(1)/build.ninja ] || [ -n "$(CMAKE_FLAGS)" ]; then \
	    mkdir -p $(1) && \
	    cmake --fresh -S . -B $(1) -G Ninja $(2) $(CMAKE_FLAGS) >$(1)/configure.log 2>&1 || \
	    { cat $(1)/configure.log; exit 1; }; \
	fi
endef

RELEASE_OPTIONS = -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)

all:
	$(call configure,$(BUILD),$(RELEASE_OPTIONS))
	cmake --build $(BUILD)

# The program alone, without the tests, quietly: what the demo runs. The
# compiler's output goes to BUILD/binary.log, shown when it fails.
binary:
	$(call configure,$(BUILD),$(RELEASE_OPTIONS))
	@cmake --build $(BUILD) --target orvand >$(BUILD)/binary.log 2>&1 || \
	    { cat $(BUILD)/binary.log; exit 1; }

# The program linked statically, BUILD/orvand_static, for container images
# (FROM scratch, busybox): see examples/Containerfile.
static:
	$(call configure,$(BUILD),$(RELEASE_OPTIONS))
	cmake --build $(BUILD) --target orvand_static

# Install the missing Debian packages as root; without root they name
# them (a missing build package then stops here).
build-deps:
	@bash .ci/install-deps build

deps:
	bash .ci/install-deps

bench-deps:
	bash .ci/install-deps bench

# The packages go in before the build starts, also under make -j.
test: deps
	$(MAKE) all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: deps
	$(call configure,$(SANITIZE_BUILD),-DCMAKE_BUILD_TYPE=Debug -DORVAND_SANITIZE=ON)
	cmake --build $(SANITIZE_BUILD)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

demo: build-deps
	@echo "== building $(BUILD)/orvand (the program alone: make test builds the tests)"
	@$(MAKE) --no-print-directory binary
	@sh examples/demo.sh $(BUILD)/orvand
	@echo "== the program is $(BUILD)/orvand; make install puts it in $(PREFIX)/sbin"

install: binary
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

bench: bench-deps
	$(MAKE) all
	bash bench/run.sh $(BUILD)/orvand

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
