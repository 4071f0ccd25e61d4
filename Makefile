# Thin wrapper around CMake and Ninja.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
PREFIX ?= /usr/local
DESTDIR ?=
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all static build-deps deps bench-deps test test-sanitize demo install bench clean

all: $(BUILD)/build.ninja
	cmake --build $(BUILD)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

# The program linked statically, $(BUILD)/orvand_static, for container
# images (FROM scratch, busybox): see examples/Containerfile.
static: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target orvand_static

$(SANITIZE_BUILD)/build.ninja:
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVAND_SANITIZE=ON $(CMAKE_FLAGS)

# Install the missing Debian packages as root; without root they name
# them (a missing build package then stops here).
build-deps:
	bash .ci/install-deps build

deps:
	bash .ci/install-deps

bench-deps:
	bash .ci/install-deps bench

# The packages go in before the build starts, also under make -j.
test: deps
	$(MAKE) all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: deps $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

demo: build-deps
	$(MAKE) all
	sh examples/demo.sh $(BUILD)/orvand

install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

bench: bench-deps
	$(MAKE) all
	bash bench/run.sh $(BUILD)/orvand

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
