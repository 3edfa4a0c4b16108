# The storage core's build, tests, demo, compatibility checks, wheels and benchmarks.
# Everything runs from a venv filled from requirements.txt; every step sees the venv's
# tools (meson, ninja, pip) first on PATH.

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c

# The interpreter the venv is made from: PYTHON= if given, else the first CPython 3.12+
# that tools/find-python finds (python3.14, python3.13, python3.12, python3 on PATH, then
# pyenv). Anything older is refused, with the reason, before anything is built. It is
# looked for once per make run, on the PATH this make was started with (clean and help
# need none).
PYTHON ?=
# The arguments that make an interpreter print its "major.minor".
PRINT_VERSION := -c 'import sys; print("%d.%d" % sys.version_info[:2])'
ifneq ($(filter-out clean help,$(or $(MAKECMDGOALS),all)),)
FOUND_PYTHON := $(shell tools/find-python '$(PYTHON)')
PYTHON_VERSION := $(if $(FOUND_PYTHON),$(shell '$(FOUND_PYTHON)' $(PRINT_VERSION)))
endif
# One venv and one set of builds per interpreter version, kept side by side, so that
# switching PYTHON= back and forth rebuilds nothing.
VENV   ?= .venv/$(or $(PYTHON_VERSION),none)
BUILD  ?= build/dev-$(PYTHON_VERSION)
ASAN_BUILD ?= build/asan-$(PYTHON_VERSION)
# Packages to install instead of the whole of requirements.txt (pinned by it all the same).
VENV_PACKAGES ?=
# What pytest runs (default: every suite, as pyproject.toml's testpaths say).
PYTEST_ARGS ?=

PY := $(VENV)/bin/python
SEARCH_PATH := $(PATH)
export PATH := $(abspath $(VENV))/bin:$(PATH)
# pip shows its progress on a terminal, and keeps quiet in a log or a pipe.
PIP_INSTALL = if [ -t 1 ]; then quiet=; else quiet=--quiet; fi; $(PY) -m pip install --disable-pip-version-check $$quiet

SOURCES := $(shell find frame host core tests/frame tests/runvault -name '*.cpp' -o -name '*.hpp' -o -name '*.pyi') meson.build meson.options pyproject.toml
# The ASan runtime, with libstdc++ loaded beside it so that its throw interceptor resolves.
ASAN_RUNTIME = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libstdc++.so)
# Root reads every file whatever its mode; without these capabilities the tests of
# unreadable files and directories run too.
comma := ,
DROP_DAC := $(if $(filter 0,$(shell id -u)),$(if $(shell command -v setpriv),setpriv --bounding-set=-dac_override$(comma)-dac_read_search))

.PHONY: all venv install probe test test-asan compat compat-forky demo bench wheel wheel-one wheel-aarch64-one wheel-test-aarch64 clean FORCE

all: install

# A venv is made anew whenever the interpreter of its version is another one than the one
# it was made from (another path or patch release); the builds made with it go too. A
# .venv that is itself a venv is the one-venv layout of before, and goes as well.
$(VENV)/.interpreter: FORCE
	$(if $(FOUND_PYTHON),,$(error no interpreter to make the venv from; find-python said why above))
	@identity=$$('$(FOUND_PYTHON)' -c 'import sys; print(sys.executable, sys.version.split()[0])'); \
	if [ "$$(cat $@ 2>/dev/null)" != "$$identity" ]; then \
		if [ -f .venv/pyvenv.cfg ]; then \
			echo "removing .venv and build/dev, build/asan: the single venv of the earlier layout"; \
			rm -rf .venv build/dev build/asan; \
		fi; \
		echo "making the venv $(VENV) from CPython $${identity#* } ($${identity% *})"; \
		rm -rf $(VENV) $(BUILD) $(ASAN_BUILD); \
		"$${identity% *}" -m venv $(VENV); \
		echo "$$identity" > $@; \
	fi

venv: $(VENV)/.requirements
$(VENV)/.requirements: $(VENV)/.interpreter requirements.txt
	@echo "installing the requirements into $(VENV) (first run: about 40 s)"
	@$(PIP_INSTALL) $(if $(VENV_PACKAGES),-c requirements.txt $(VENV_PACKAGES),-r requirements.txt)
	@touch $@

# `pip install .` builds both extension modules and installs them into the venv.
install: $(VENV)/.installed
$(VENV)/.installed: $(VENV)/.requirements $(SOURCES)
	@echo "building both modules and installing them into $(VENV) (about 10 s)"
	@$(PIP_INSTALL) --no-build-isolation --no-deps --force-reinstall .
	@touch $@

# The test-only probe modules (the frame's, and the store's save with its system calls in a
# test's hand), built beside the modules but never installed: only the probes and the
# libraries they link (the tests import the installed modules, not this build's).
probe: $(VENV)/.requirements
	@if [ ! -f $(BUILD)/build.ninja ]; then \
		echo "configuring $(BUILD) for the probes"; \
		meson setup $(BUILD) -Dprobe=true -Dpython=$(abspath $(PY)); \
	fi
	@if ninja -C $(BUILD) -n probe | grep '^\[' >/dev/null; then \
		echo "building the probes in $(BUILD) (from scratch: about 5 s)"; \
	fi
	@ninja -C $(BUILD) --quiet probe

test: install probe
	@echo "$(if $(PYTEST_ARGS),running pytest $(PYTEST_ARGS),running every suite (about 55 s))"
	KORVANE_PROBE_DIR=$(BUILD) $(DROP_DAC) $(PY) -m pytest -q $(PYTEST_ARGS)

# The suites against an ASan+UBSan build of both modules (and the probes).
test-asan: $(VENV)/.requirements
	test -f $(ASAN_BUILD)/build.ninja || meson setup $(ASAN_BUILD) -Dprobe=true -Dpython=$(abspath $(PY)) \
		-Dbuildtype=debug -Db_sanitize=address,undefined -Db_lundef=false
	ninja -C $(ASAN_BUILD) --quiet
	mkdir -p $(ASAN_BUILD)/tree/korvane/core
	ln -sf $(abspath $(ASAN_BUILD))/runvault.*.so $(abspath $(ASAN_BUILD))/cellbank.*.so $(ASAN_BUILD)/tree/korvane/core/
	ln -sf $(abspath core/runvault/runvault.pyi) $(abspath core/cellbank/cellbank.pyi) $(ASAN_BUILD)/tree/korvane/core/
	LD_PRELOAD="$(ASAN_RUNTIME)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc \
		KORVANE_NATIVE_DIR=$(ASAN_BUILD)/tree KORVANE_PROBE_DIR=$(ASAN_BUILD) $(DROP_DAC) $(PY) -m pytest -q -p no:cacheprovider

# The store's suites and tests/filesystems on xfs, btrfs, tmpfs, overlayfs, bindfs, a 20 MB
# ext4 and a GlusterFS volume, each made and torn down by tools/fs-matrix (as root; skipped,
# with the reason, without root or a kernel feature). FS_MATRIX=NAME... picks some of them.
FS_MATRIX ?=
.PHONY: test-filesystems
test-filesystems: install probe
	PY=$(PY) PYTEST_WRAP="$(DROP_DAC)" KORVANE_PROBE_DIR=$(BUILD) tools/fs-matrix $(FS_MATRIX)

# ---- other interpreters ---------------------------------------------------------------

# Runs `make test` with the given variables as one interpreter's block, ending in the line
# "== CPython X.Y: <pytest summary>"; $(1) names the block, $(2) the variables.
define test_block
	echo "== $(1): build and suites"; \
	log=$$(mktemp); \
	status=0; \
	env PATH='$(SEARCH_PATH)' $(MAKE) --no-print-directory test $(2) 2>&1 | tee $$log || status=$$?; \
	echo "== $(1): $$(grep -E '[0-9]+ (passed|failed|error)' $$log | tail -n1 || echo 'no pytest summary')"; \
	rm -f $$log; \
	exit $$status
endef

VENV_VERSION = $(shell $(PY) $(PRINT_VERSION) 2>/dev/null)
# CPython 3.12+ under pyenv besides the main venv's; 3.11 only compiles (no kfactory there).
OTHER_PYTHONS = $(foreach python,$(sort $(wildcard $(HOME)/.pyenv/versions/3.1[2-9].*/bin/python3)),\
	$(if $(filter $(VENV_VERSION),$(shell $(python) $(PRINT_VERSION))),,$(python)))
COMPILE_ONLY_PYTHONS = $(sort $(wildcard $(HOME)/.pyenv/versions/3.11.*/bin/python3))

# The suites on this machine's other CPythons, a compile on 3.11, then in the forky root
# (tools/forky-root): the suites on CPython 3.14, the reference-leak hunt on its debug
# build, and the build with every suite that needs no KLayout on CPython 3.15.
compat: $(VENV)/.requirements
	@for python in $(OTHER_PYTHONS); do \
		version=$$($$python $(PRINT_VERSION)); \
		($(call test_block,CPython $$version,PYTHON=$$python)); \
	done
	@for python in $(COMPILE_ONLY_PYTHONS); do \
		version=$$($$python $(PRINT_VERSION)); \
		echo "== CPython $$version: build only"; \
		test -f build/compile-$$version/build.ninja || meson setup build/compile-$$version -Dprobe=true -Dpython=$$python; \
		ninja -C build/compile-$$version --quiet; \
		echo "== CPython $$version: compiled warning-free"; \
	done
	tools/forky-root run make --no-print-directory compat-forky

# Inside the forky root (run by `compat`): each block has a venv and builds of its own.
FORKY_SUITE_315_PACKAGES := orjson pydantic pytest mypy pyelftools meson meson-python ninja
compat-forky:
	@($(call test_block,CPython 3.14,PYTHON=python3 VENV=.venv/forky-3.14 BUILD=build/forky-3.14 ASAN_BUILD=build/forky-asan-3.14))
	@($(call test_block,CPython 3.14 debug build: reference-leak hunt,PYTHON=python3.14-dbg VENV=.venv/forky-3.14d BUILD=build/forky-3.14d ASAN_BUILD=build/forky-asan-3.14d PYTEST_ARGS="--refleak-hunt -p no:logging"))
	@($(call test_block,CPython 3.15,PYTHON=python3.15 VENV=.venv/forky-3.15 BUILD=build/forky-3.15 ASAN_BUILD=build/forky-asan-3.15 VENV_PACKAGES="$(FORKY_SUITE_315_PACKAGES)" PYTEST_ARGS="--ignore=tests/cellbank -m 'not klayout'"))

# ---- wheels ---------------------------------------------------------------------------

# The release builds: zig's clang and libc++ (the ziglang package) against glibc 2.17, named
# in the meson machine files of tools/release-toolchain; the development builds above keep
# this machine's compiler.
RELEASE_TOOLCHAIN := $(CURDIR)/tools/release-toolchain
WHEEL_GLIBC := 2.17
# What a wheel's fresh venv gets besides the wheel: the host's packages and the suites' tools.
WHEEL_TEST_PACKAGES := orjson pydantic kfactory klayout pytest mypy pyelftools
# The aarch64 CPythons (Debian's for arm64, with their headers, run through qemu:
# tools/arm64-root), and the suites their wheels run there besides the demo.
ARM64_PYTHONS := 3.13 3.14
ARM64_SUITES := tests/runvault tests/cellbank
# WHEEL_SUITES=no: each x86_64 wheel runs the demo only.
WHEEL_SUITES ?= yes

# A manylinux_2_17 wheel for each CPython 3.12 to 3.14 at hand (3.14 from the forky root)
# for x86_64, each installed into a fresh venv of its interpreter and run through the demo
# and every suite there; then one for aarch64 for each of ARM64_PYTHONS, installed into a
# fresh venv under qemu and run through the demo; then every module of every wheel in
# dist/ checked for what it needs and exports (tests/test_wheels.py).
wheel: $(VENV)/.requirements
	rm -f dist/*.whl
	@for python in $(sort $(wildcard $(HOME)/.pyenv/versions/3.1[234].*/bin/python3)); do \
		env PATH='$(SEARCH_PATH)' $(MAKE) --no-print-directory wheel-one PYTHON=$$python; \
	done
	tools/forky-root run make --no-print-directory wheel-one PYTHON=python3 VENV=.venv/forky-3.14 \
		BUILD=build/forky-3.14 ASAN_BUILD=build/forky-asan-3.14
	@for version in $(ARM64_PYTHONS); do \
		env PATH='$(SEARCH_PATH)' $(MAKE) --no-print-directory wheel-aarch64-one ARM64_VERSION=$$version; \
	done
	$(PY) -m pytest -q -p no:cacheprovider tests/test_wheels.py
	@ls -1 dist/*.whl

WHEEL_WORK = build/wheel-$(VENV_VERSION)
WHEEL_PLATFORM = manylinux_$(subst .,_,$(WHEEL_GLIBC))_x86_64
wheel-one: $(VENV)/.requirements
	rm -rf $(WHEEL_WORK)
	$(PY) -m pip wheel --quiet --disable-pip-version-check --no-build-isolation --no-deps -w $(WHEEL_WORK)/raw \
		-Cbuild-dir=$(CURDIR)/$(WHEEL_WORK)/build \
		-Csetup-args=--native-file=$(RELEASE_TOOLCHAIN)/x86_64-linux-gnu.$(WHEEL_GLIBC).ini -Csetup-args=-Dprobe=true .
	$(PY) -m auditwheel repair --plat $(WHEEL_PLATFORM) --wheel-dir $(WHEEL_WORK)/repaired $(WHEEL_WORK)/raw/*.whl
	$(PY) -m auditwheel show $(WHEEL_WORK)/repaired/*.whl | tee $(WHEEL_WORK)/show.txt | grep -A1 "consistent with"
	tr -s ' \n' ' ' < $(WHEEL_WORK)/show.txt | grep -q 'consistent with the following platform tag: "$(WHEEL_PLATFORM)"'
	mkdir -p dist
	cp $(WHEEL_WORK)/repaired/*.whl dist/
	$$(cut -d' ' -f1 $(VENV)/.interpreter) -m venv $(WHEEL_WORK)/venv
	$(WHEEL_WORK)/venv/bin/python -m pip install --quiet --disable-pip-version-check -c requirements.txt \
		$(WHEEL_TEST_PACKAGES) $(WHEEL_WORK)/repaired/*.whl
	cd $(WHEEL_WORK) && PYTHONPATH=$(CURDIR)/standin venv/bin/python -c \
		'import korvane.core.runvault as r, korvane.core.cellbank as c; print("wheel modules:", r.__file__, c.__file__)'
	cd $(WHEEL_WORK) && PYTHONPATH=$(CURDIR)/standin venv/bin/python $(CURDIR)/examples/demo.py > demo.txt
	@echo "== CPython $(VENV_VERSION): wheel $$(cd $(WHEEL_WORK)/repaired && ls *.whl) installs and runs the demo ($$(wc -l < $(WHEEL_WORK)/demo.txt) lines)"
ifeq ($(WHEEL_SUITES),yes)
	@# Every suite against the installed wheel, with the probes of the same release build
	@# (the report header names the modules the suites ran on).
	@log=$$(mktemp); status=0; \
	KORVANE_PROBE_DIR=$(WHEEL_WORK)/build $(DROP_DAC) $(WHEEL_WORK)/venv/bin/python -m pytest -p no:cacheprovider \
		2>&1 | tee $$log || status=$$?; \
	grep -q "^native modules: $(CURDIR)/$(WHEEL_WORK)/venv/" $$log || { echo "the suites did not run on the wheel's modules"; status=1; }; \
	echo "== CPython $(VENV_VERSION): wheel suites: $$(grep -E '[0-9]+ (passed|failed|error)' $$log | tail -n1 | sed -E 's/^=+ | =+$$//g' || echo 'no pytest summary')"; \
	rm -f $$log; exit $$status
endif

# The aarch64 wheel of CPython ARM64_VERSION, cross-built: pip and meson-python run on the
# emulated interpreter of a build venv made from the arm64 root (so the wheel's tags and
# module suffixes are that interpreter's), meson and ninja are this machine's own (the
# venv's), and zig builds for aarch64-linux-gnu.2.17 against the root's Python headers.
# The wheel is then installed into a fresh venv of that interpreter and runs the demo.
ARM64_VERSION ?= 3.13
ARM64_WORK = build/wheel-$(ARM64_VERSION)-aarch64
ARM64_PLATFORM = manylinux_$(subst .,_,$(WHEEL_GLIBC))_aarch64
# The packages the emulated venvs install, fetched here for aarch64 (pip install then runs
# offline under qemu).
ARM64_BUILD_PACKAGES := meson-python pyproject-metadata packaging
ARM64_TEST_PACKAGES := orjson pydantic kfactory klayout pytest
ZIG = $(shell $(PY) -c 'import pathlib, ziglang; print(pathlib.Path(ziglang.__file__).parent / "zig")')
wheel-aarch64-one: $(VENV)/.requirements
	tools/arm64-root ensure $(ARM64_VERSION)
	rm -rf $(ARM64_WORK)
	$(PY) -m pip download --quiet --disable-pip-version-check --only-binary=:all: -d $(ARM64_WORK)/wheelhouse \
		--implementation cp --python-version $(ARM64_VERSION) $(foreach glibc,2014 _2_17 _2_26 _2_27 _2_28,--platform manylinux$(glibc)_aarch64) \
		-c requirements.txt $(ARM64_BUILD_PACKAGES) $(ARM64_TEST_PACKAGES)
	tools/arm64-root venv $(ARM64_VERSION) $(ARM64_WORK)/build-venv
	$(ARM64_WORK)/build-venv/bin/python -m pip install --quiet --disable-pip-version-check --no-index \
		--find-links $(ARM64_WORK)/wheelhouse $(ARM64_BUILD_PACKAGES)
	MESON=$(abspath $(VENV))/bin/meson NINJA=$(abspath $(VENV))/bin/ninja KORVANE_ZIG=$(ZIG) \
		$(ARM64_WORK)/build-venv/bin/python -m pip wheel --quiet --disable-pip-version-check --no-build-isolation --no-deps \
		-w $(ARM64_WORK)/raw -Cbuild-dir=$(CURDIR)/$(ARM64_WORK)/build \
		-Csetup-args=--cross-file=$(RELEASE_TOOLCHAIN)/aarch64-linux-gnu.$(WHEEL_GLIBC).ini \
		-Csetup-args=-Dpython=$(CURDIR)/$(ARM64_WORK)/build-venv/bin/python -Csetup-args=-Dprobe=true .
	$(PY) -m auditwheel show $(ARM64_WORK)/raw/*.whl | tee $(ARM64_WORK)/show.txt
	mkdir -p $(ARM64_WORK)/repaired dist
	@# auditwheel names the platform of a foreign wheel only with --plat auto on this machine.
	$(PY) -m auditwheel repair --plat auto --wheel-dir $(ARM64_WORK)/repaired $(ARM64_WORK)/raw/*.whl
	ls $(ARM64_WORK)/repaired/*.whl | grep -q '[-.]$(ARM64_PLATFORM)[.]'
	cp $(ARM64_WORK)/repaired/*.whl dist/
	tools/arm64-root venv $(ARM64_VERSION) $(ARM64_WORK)/venv
	$(ARM64_WORK)/venv/bin/python -m pip install --quiet --disable-pip-version-check --no-index \
		--find-links $(ARM64_WORK)/wheelhouse $(ARM64_TEST_PACKAGES) $(ARM64_WORK)/repaired/*.whl
	cd $(ARM64_WORK) && PYTHONPATH=$(CURDIR)/standin venv/bin/python -c \
		'import platform, korvane.core.runvault as r, korvane.core.cellbank as c; print("wheel modules:", platform.machine(), r.__file__, c.__file__)'
	cd $(ARM64_WORK) && PYTHONPATH=$(CURDIR)/standin venv/bin/python $(CURDIR)/examples/demo.py > demo.txt
	@echo "== CPython $(ARM64_VERSION) aarch64 (qemu): wheel $$(cd $(ARM64_WORK)/repaired && ls *.whl) installs and runs the demo ($$(wc -l < $(ARM64_WORK)/demo.txt) lines)"

# The store's and the cell cache's suites on each aarch64 wheel, in the venv under qemu
# that `make wheel` made for it (timing-bound tests stretch their limits when emulated),
# with the store's probe of the same build (the save's steps, in-process).
wheel-test-aarch64:
	@status=0; for version in $(ARM64_PYTHONS); do \
		work=build/wheel-$$version-aarch64; \
		test -x $$work/venv/bin/python || { echo "no aarch64 wheel venv for CPython $$version: make wheel first"; exit 1; }; \
		log=$$(mktemp); \
		KORVANE_PROBE_DIR=$$work/build $(DROP_DAC) $$work/venv/bin/python -m pytest -p no:cacheprovider $(ARM64_SUITES) 2>&1 | tee $$log || status=1; \
		grep -q "^native modules: $(CURDIR)/$$work/venv/" $$log || { echo "the suites did not run on the wheel's modules"; status=1; }; \
		echo "== CPython $$version aarch64 (qemu): wheel suites: $$(grep -E '[0-9]+ (passed|failed|error)' $$log | tail -n1 | sed -E 's/^=+ | =+$$//g' || echo 'no pytest summary')"; \
		rm -f $$log; \
	done; exit $$status

# ---- running it ------------------------------------------------------------------------

demo: install
	PYTHONPATH=standin $(PY) examples/demo.py $(ARGS)

bench: install
	PYTHONPATH=standin $(PY) bench/run.py

clean:
	@echo "removing build/ (every build and wheel work tree), dist/, and the venvs: $$(ls -d .venv/*/ .venv-*/ 2>/dev/null | tr '\n' ' ')"
	rm -rf build dist .venv .venv-*
	@echo "kept: the forky root at $${FORKY_ROOT:-/var/tmp/korvane-forky-root} and the arm64 roots $${ARM64_ROOTS:-/var/tmp}/korvane-arm64-*-root (remove them by hand to make them anew)"

# ---- help ------------------------------------------------------------------------------

# Targets that only other targets run: README's commands table and `make help` leave them out.
INTERNAL_TARGETS := compat-forky wheel-one wheel-aarch64-one FORCE

# Each row of README.md's commands table, its command and the first sentence or clause of
# what it does (up to ". ", "; " or ": "), without the Markdown; the table is the one list.
.PHONY: help
help:
	@awk -F ' [|] ' '/^[|] `make/ { \
		command = substr($$1, 3); description = $$2; sub(/ [|]$$/, "", description); \
		if (match(description, /[.;:] /)) description = substr(description, 1, RSTART - 1); \
		sub(/[.]$$/, "", description); gsub(/`|[*][*]/, "", command); gsub(/`|[*][*]/, "", description); \
		rows[++n] = command; text[n] = description; if (length(command) > width) width = length(command) \
	} END { for (i = 1; i <= n; i++) printf("%-" width "s  %s\n", rows[i], text[i]) }' README.md
	@echo "(each row of README.md's commands table says more)"
