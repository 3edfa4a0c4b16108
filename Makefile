# The storage core's build, tests, demo and benchmarks. Everything runs from a venv
# filled from requirements.txt; system packages are installed only when missing.

# kfactory 3.5 needs CPython 3.12 or newer: take pyenv's 3.12 (else 3.13), else python3.
PYTHON ?= $(or $(firstword $(sort $(wildcard /root/.pyenv/versions/3.1[23].*/bin/python3))),python3)
VENV   ?= .venv
PY     := $(VENV)/bin/python
BUILD  ?= build/dev
SOURCES := $(shell find core host tests/frame -name '*.cpp' -o -name '*.hpp' -o -name '*.pyi') meson.build meson.options pyproject.toml
# The ASan runtime, with libstdc++ loaded beside it so that its throw interceptor resolves.
ASAN_RUNTIME = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libstdc++.so)
# Root reads every file whatever its mode; without these capabilities the tests of
# unreadable files and directories run too.
comma := ,
DROP_DAC := $(if $(filter 0,$(shell id -u)),$(if $(shell command -v setpriv),setpriv --bounding-set=-dac_override$(comma)-dac_read_search))

.PHONY: all venv install probe test test-asan compat demo bench clean

all: install

venv: $(VENV)/.requirements
$(VENV)/.requirements: requirements.txt
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --disable-pip-version-check -r requirements.txt
	touch $@

# `pip install .` builds both extension modules and installs them into the venv.
install: $(VENV)/.installed
$(VENV)/.installed: $(VENV)/.requirements $(SOURCES)
	$(PY) -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps --force-reinstall .
	touch $@

# The frame probe module, built beside the modules but never installed.
probe: $(VENV)/.requirements
	test -f $(BUILD)/build.ninja || $(VENV)/bin/meson setup $(BUILD) -Dprobe=true -Dpython=$(abspath $(PY))
	$(VENV)/bin/ninja -C $(BUILD) --quiet

test: install probe
	KORVANE_PROBE_DIR=$(BUILD) $(DROP_DAC) $(PY) -m pytest -q

# The suites against an ASan+UBSan build of both modules (and the probe).
test-asan: $(VENV)/.requirements
	test -f build/asan/build.ninja || $(VENV)/bin/meson setup build/asan -Dprobe=true -Dpython=$(abspath $(PY)) \
		-Dbuildtype=debug -Db_sanitize=address,undefined -Db_lundef=false
	$(VENV)/bin/ninja -C build/asan --quiet
	mkdir -p build/asan/tree/korvane/core
	ln -sf $(abspath build/asan)/runvault.*.so $(abspath build/asan)/cellbank.*.so build/asan/tree/korvane/core/
	ln -sf $(abspath core/runvault/runvault.pyi) $(abspath core/cellbank/cellbank.pyi) build/asan/tree/korvane/core/
	LD_PRELOAD="$(ASAN_RUNTIME)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc \
		KORVANE_NATIVE_DIR=build/asan/tree KORVANE_PROBE_DIR=build/asan $(DROP_DAC) $(PY) -m pytest -q -p no:cacheprovider

# Build warning-free against the other CPythons under pyenv and run the suites there
# (the main venv's interpreter is covered by `make test`). kfactory 3.5 does not exist
# for 3.11, so there the modules are only compiled.
COMPAT_PYTHONS := $(filter-out $(PYTHON),$(sort $(wildcard /root/.pyenv/versions/3.1[23].*/bin/python3)))
COMPILE_ONLY_PYTHONS := $(sort $(wildcard /root/.pyenv/versions/3.11.*/bin/python3))
compat: $(VENV)/.requirements
	set -e; for python in $(COMPAT_PYTHONS); do \
		version=$$($$python -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
		echo "== CPython $$version: build and suites"; \
		$(MAKE) --no-print-directory test PYTHON=$$python VENV=.venv-$$version BUILD=build/dev-$$version; \
	done
	set -e; for python in $(COMPILE_ONLY_PYTHONS); do \
		version=$$($$python -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
		echo "== CPython $$version: build only"; \
		test -f build/compile-$$version/build.ninja || $(VENV)/bin/meson setup build/compile-$$version -Dprobe=true -Dpython=$$python; \
		$(VENV)/bin/ninja -C build/compile-$$version --quiet; \
	done

demo: install
	PYTHONPATH=host/standin $(PY) examples/demo.py $(ARGS)

bench: install
	PYTHONPATH=host/standin $(PY) bench/run.py

clean:
	rm -rf build $(VENV)/.installed
