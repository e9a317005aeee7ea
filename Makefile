# A thin front over CMake. make and make install build only sy; the tests
# are built by make check. Each target first checks the packages it needs
# (scripts/install-deps --check) and names the missing ones.
BUILD ?= build
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
DEPS = scripts/install-deps --check

# Warnings are errors only in CI, so that a newer compiler's new warnings
# never stop a user's install.
ifeq ($(CI),true)
override CMAKE_FLAGS += -DSY_WERROR=ON
endif

.PHONY: all build install uninstall deb check clean fuzz fuzz-run tidy

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

build:
	@$(DEPS) build
	@$(MAKE) --no-print-directory $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target sy manual

# Installs what make built. Run as root (sudo make install), it builds only
# when nothing was built yet, so that the user's build tree gets no
# root-owned file beyond CMake's install manifest. DESTDIR, when set, is put
# in front of every path.
install:
	@if [ "$$(id -u)" -ne 0 ] || [ ! -x $(BUILD)/sy ] || [ ! -f $(BUILD)/sy.1.gz ]; then \
	  $(MAKE) --no-print-directory build; fi
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# Removes exactly the files of the last install, from CMake's manifest
# (which lists them without DESTDIR: give the same DESTDIR again), then the
# directories that install created (listed there with a final slash), the
# deepest first, each only when it is empty.
MANIFEST = $(BUILD)/install_manifest.txt
uninstall:
	@test -f $(MANIFEST) || { echo "nothing installed from $(BUILD)"; exit 1; }
	grep -v '/$$' $(MANIFEST) | sed 's|^|$(DESTDIR)|' | xargs -r -d '\n' rm -f --
	grep '/$$' $(MANIFEST) | sed 's|^|$(DESTDIR)|' | sort -r \
	  | xargs -r -d '\n' rmdir --ignore-fail-on-non-empty --

# The Debian package, from a tree of its own under /usr, so that it never
# touches the manifest of a make install.
deb:
	@$(DEPS) build package
	cmake -S . -B $(BUILD)-deb -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DSY_PACKAGE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-deb -j $(JOBS) --target sy manual
	cd $(BUILD)-deb && cpack -G DEB

# Every test but the ones labelled slow (those run real minutes: ctest -L slow).
# CTest lists the skipped tests but not why; the reasons follow from its log.
check:
	@$(DEPS) build test
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DBUILD_TESTING=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	@status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE slow || status=$$?; \
	awk '/^[0-9]+\/[0-9]+ Testing: /{name=$$3} /: Skipped$$/{getline; print "skipped " name ": " $$0}' \
	  $(BUILD)/Testing/Temporary/LastTest.log; exit $$status

# libFuzzer targets, built with clang into build-fuzz.
fuzz:
	@$(DEPS) build fuzz
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DSY_FUZZ=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)

# Runs each fuzz target for FUZZ_SECONDS on a copy of its seed corpus.
FUZZ_SECONDS ?= 60
fuzz-run: fuzz
	tests/fuzz/run $(FUZZ_SECONDS)

# clang-tidy over every source file, by the rules in .clang-tidy.
tidy: build
	@$(DEPS) lint
	clang-tidy -p $(BUILD) --quiet --extra-arg=-Wno-unknown-warning-option src/*.cpp

clean:
	rm -rf $(BUILD) $(BUILD)-deb build-fuzz build-sanitize
