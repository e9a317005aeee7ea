# A thin front over CMake.
BUILD ?= build
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build install uninstall deb check clean deps fuzz fuzz-run tidy

all: build

deps:
	./scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# DESTDIR, when set, is put in front of every installed path.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# Removes exactly the files of the last install, from CMake's manifest
# (which lists them without DESTDIR: give the same DESTDIR again).
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -d '\n' rm -f --

deb: build
	cd $(BUILD) && cpack -G DEB

# Every test but the ones labelled slow (those run real minutes: ctest -L slow).
check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE slow

# libFuzzer targets, built with clang into build-fuzz.
fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DSY_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz -j $(JOBS)

# Runs each fuzz target for FUZZ_SECONDS on a copy of its seed corpus.
FUZZ_SECONDS ?= 60
fuzz-run: fuzz
	tests/fuzz/run $(FUZZ_SECONDS)

# clang-tidy over every source file, by the rules in .clang-tidy.
tidy: build
	clang-tidy -p $(BUILD) --quiet --extra-arg=-Wno-unknown-warning-option src/*.cpp

clean:
	rm -rf $(BUILD) build-fuzz
