# A thin front over CMake.
BUILD ?= build
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build install check clean deps

all: build

deps:
	./scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Every test but the ones labelled slow (those run real minutes: ctest -L slow).
check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE slow

clean:
	rm -rf $(BUILD)
