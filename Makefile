# Two entry points for a fresh clone:
#   make demo   builds the package into .venv and runs the example
#   make test   builds the package into .venv and runs the whole test suite
# Both are idempotent: the virtual environment and the CMake tree are reused.
#
# WERROR=OFF builds with warnings left as warnings (for a compiler newer than the
# tested one); the default, and CI, treat warnings in our own sources as errors.

PYTHON ?= python3.11
VENV   ?= .venv
WERROR ?= ON
PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.deps-stamp
# CMake and Ninja of the virtual environment, for the builds run outside pip.
VENV_PATH = PATH="$(abspath $(VENV))/bin:$$PATH"

.PHONY: demo test build native-test bench clean

# A virtual environment holding the build requirements (CMake included), so a
# build needs nothing from the system but Python 3.11 and a C++17 compiler.
$(STAMP): pyproject.toml
	@$(PYTHON) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null || { \
	  echo "error: korvex_engine needs CPython 3.11, and '$(PYTHON)' is missing or another version;" >&2; \
	  echo "       install Python 3.11 or run make with PYTHON=/path/to/python3.11" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -c "import tomllib; print('\n'.join(tomllib.load(open('pyproject.toml','rb'))['build-system']['requires']))" > $(VENV)/build-requirements.txt
	$(PY) -m pip install -q -r $(VENV)/build-requirements.txt
	touch $(STAMP)

build: $(STAMP)
	$(PY) -m pip install -q --no-build-isolation '.[test]' -C cmake.define.KORVEX_WERROR=$(WERROR)

demo: build
	$(PY) -P examples/quickstart.py

# The Python-free kernel headers, tested by one native executable (tests/native).
native-test: $(STAMP)
	@$(VENV_PATH) cmake -S tests/native -B build/native -G Ninja -DKORVEX_WERROR=$(WERROR) > /dev/null
	@$(VENV_PATH) cmake --build build/native
	build/native/korvex_native_tests

test: build native-test
	$(PY) -P -m pytest -q

bench: build
	$(PY) -m pip install -q --no-build-isolation '.[test,bench]' -C cmake.define.KORVEX_WERROR=$(WERROR)
	$(PY) -P bench/run_all.py

clean:
	rm -rf build $(VENV)
