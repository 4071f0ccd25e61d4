# Thin wrapper around CMake and Ninja.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
PREFIX ?= /usr/local
DESTDIR ?=
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps test test-sanitize demo install bench clean

all: $(BUILD)/build.ninja
	cmake --build $(BUILD)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

$(SANITIZE_BUILD)/build.ninja:
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVAND_SANITIZE=ON $(CMAKE_FLAGS)

# Installs the Debian packages the tests need when run as root.
deps:
	bash .ci/install-deps

test: deps all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: deps $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

demo: all
	sh examples/demo.sh $(BUILD)/orvand

install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

bench: all
	bash bench/run.sh $(BUILD)/orvand

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
