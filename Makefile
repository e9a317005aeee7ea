# A thin front over CMake. make and make install build only sy; the tests
# are built by make check. Each target first checks the packages it needs
# (scripts/install-deps --check) and names the missing ones.
BUILD ?= build
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
DEPS = scripts/install-deps --check
# The sub-makes of CMake's build say nothing of the directories they enter.
MAKEFLAGS += --no-print-directory
# make build and make check mark the tree built from its sources as they are
# then; sudo make install, which builds nothing, refuses a tree older than
# its sources.
BUILT = $(BUILD)/built-by-make
SOURCES = src doc/sy.1.in CMakeLists.txt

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
	@$(MAKE) $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target sy manual
	@touch $(BUILT)

# Installs what make built. Run as root (sudo make install), it builds
# nothing in a tree of another user's, so that the user's build tree gets no
# root-owned file beyond CMake's install manifest and the record of the
# install's DESTDIR beside it: an unbuilt tree there, or a build older than
# its sources, it refuses rather than build as root or install what the
# sources no longer say. (Root builds its own tree.) DESTDIR, when set, is
# put in front of every path. The install keeps a copy of the manifest in
# PREFIX/share/sy, for an uninstall without the build tree.
MANIFEST = $(BUILD)/install_manifest.txt
INSTALLED_INTO = $(BUILD)/install_destdir.txt
KEPT_MANIFEST = $(DESTDIR)$(PREFIX)/share/sy/install_manifest.txt
install:
	@if [ "$$(id -u)" -eq 0 ] && [ "$$(stat -c %u .)" -ne 0 ] && \
	  { [ ! -x $(BUILD)/sy ] || [ ! -f $(BUILD)/sy.1.gz ]; }; then \
	  echo "$(BUILD) is not built: run make first, then sudo make install" >&2; exit 1; \
	elif [ "$$(id -u)" -ne 0 ] || [ ! -x $(BUILD)/sy ] || [ ! -f $(BUILD)/sy.1.gz ]; then \
	  $(MAKE) build; \
	elif [ ! -f $(BUILT) ] || [ -n "$$(find $(SOURCES) -newer $(BUILT) -print -quit)" ]; then \
	  echo "$(BUILD) is older than its sources: run make first, then sudo make install" >&2; exit 1; fi
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)
	@printf '%s\n' '$(DESTDIR)' > $(INSTALLED_INTO)

# Removes exactly the files of the last install, from CMake's manifest
# (which lists them without DESTDIR), then the directories that install
# created (listed there with a final slash), the deepest first, each only
# when it is empty; then the manifest itself, so that a second uninstall
# finds nothing to remove. Only under the install's own DESTDIR: under
# another one the files are not the install's, and a directory it created
# may have been there all along, so that is refused. (A manifest without the
# record is of an install without DESTDIR.) Without the build's manifest
# (make clean, another tree) the install's copy in PREFIX/share/sy serves,
# which is under its own DESTDIR. One shell, so that the checks end the
# whole recipe. Without DESTDIR, the installed sy first ends its breaks and
# removes its block, as the package's removal does (doc/prerm): nothing
# would be left to remove it. Under a DESTDIR, a block left in its hosts
# file is named, with the command that removes it.
MARKER = \#\# MANAGED BY SERENODYNE \#\#
uninstall:
	@manifest=$(MANIFEST); \
	if [ ! -f $(MANIFEST) ]; then \
	  if [ ! -f $(KEPT_MANIFEST) ]; then echo "nothing installed from $(BUILD) nor in $(PREFIX)"; exit 0; fi; \
	  manifest=$(KEPT_MANIFEST); \
	else \
	  installed_into=$$(cat $(INSTALLED_INTO) 2> /dev/null || true); \
	  if [ "$$installed_into" != '$(DESTDIR)' ]; then \
	    echo "$(BUILD) was installed with DESTDIR='$$installed_into', not '$(DESTDIR)':" \
	      "run make uninstall DESTDIR='$$installed_into'" >&2; exit 1; fi; \
	fi; \
	set -e; \
	if [ -z '$(DESTDIR)' ]; then \
	  sy=$$(grep -m 1 '/bin/sy$$' "$$manifest" || true); \
	  [ -z "$$sy" ] || sh doc/prerm uninstall "$$sy"; \
	fi; \
	list=$$(cat "$$manifest"); \
	printf '%s\n' "$$list" | grep -v '/$$' | sed 's|^|$(DESTDIR)|' | xargs -r -d '\n' rm -f --; \
	printf '%s\n' "$$list" | grep '/$$' | sed 's|^|$(DESTDIR)|' | sort -r \
	  | while read -r dir; do [ ! -d "$$dir" ] || rmdir --ignore-fail-on-non-empty -- "$$dir"; done; \
	rm -f $(MANIFEST) $(INSTALLED_INTO); \
	if grep -qsx '$(MARKER)' $(DESTDIR)/etc/hosts; then \
	  echo "$(DESTDIR)/etc/hosts still holds the block of sy; remove it with:"; \
	  echo "  sudo sed -i --follow-symlinks '/^$(MARKER)\$$/,/^$(MARKER)\$$/d' $(DESTDIR)/etc/hosts"; fi

# The Debian package, from a tree of its own under /usr, so that it never
# touches the manifest of a make install. Its file times are those of the
# last commit, and its modes those of umask 022 whatever the caller's, so
# that the same commit gives the same bytes.
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2> /dev/null || date +%s)
deb:
	@$(DEPS) build package
	cmake -S . -B $(BUILD)-deb -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DSY_PACKAGE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-deb -j $(JOBS) --target sy manual sudoers_drop_in changelog
	cd $(BUILD)-deb && umask 022 && SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) cpack -G DEB

# Every test but the ones labelled slow (those run real minutes: ctest -L slow).
# CTest lists the skipped tests but not why; the reasons follow from its log.
check:
	@$(DEPS) build test
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DBUILD_TESTING=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	@touch $(BUILT)
	@status=0; ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS) -LE slow || status=$$?; \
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

# clang-tidy over every source file, by the rules in .clang-tidy, JOBS at a
# time (xargs ends with 123 when one of them failed).
tidy: build
	@$(DEPS) lint
	printf '%s\n' src/*.cpp | xargs -P $(JOBS) -n 1 \
	  clang-tidy -p $(BUILD) --quiet --extra-arg=-Wno-unknown-warning-option

# build-root is root's (sudo make check BUILD=build-root): only sudo make
# clean removes it.
clean:
	rm -rf $(BUILD) $(BUILD)-deb build-fuzz build-sanitize
	@if [ -e build-root ] && ! rm -rf build-root 2> /dev/null; then \
	  echo "build-root is root's: sudo make clean removes it" >&2; exit 1; fi
