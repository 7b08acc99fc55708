# Two entry points for a fresh clone:
#   make demo   builds the package into .venv and runs the example
#   make test   builds the package into .venv and runs the native and pytest suites
# Both are idempotent: the virtual environment and the CMake tree are reused.
#
#   make asan   builds with AddressSanitizer + UBSan into its own environment
#               (.venv-asan, build/asan) and runs both suites under them; CI runs it
#               after make test. The normal install in .venv is never touched.
#
# WERROR=OFF builds with warnings left as warnings (for a compiler newer than the
# tested one); the default, and CI, treat warnings in our own sources as errors.

PYTHON    ?= python3.11
VENV      ?= .venv
ASAN_VENV ?= .venv-asan
WERROR    ?= ON
PY        := $(VENV)/bin/python
ASAN_PY   := $(ASAN_VENV)/bin/python
STAMP     := $(VENV)/.deps-stamp
ASAN_STAMP := $(ASAN_VENV)/.deps-stamp
# CMake and Ninja of the virtual environment, for the builds run outside pip.
VENV_PATH = PATH="$(abspath $(VENV))/bin:$$PATH"

SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer
# The interpreter itself is not instrumented: the runtimes are preloaded, Python's
# own allocator is bypassed so ASan sees every block, and the first UBSan report
# stops the process, so it fails the test (or the child interpreter) it came from.
# The robustness children get four times their usual time limit.
SAN_ENV := LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=3000 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	KORVEX_TEST_TIMEOUT_SCALE=4

.PHONY: demo test build native-test asan bench clean python-check python-check-asan

# A PYTHON= given on the command line or in the environment is checked on every run,
# not only when an environment is made: it must be CPython 3.11, and an environment
# made already must have been made with it (a reused one would otherwise build and
# test with another interpreter than the one named). Without PYTHON= an existing
# environment is used as it is.
define check_python
$(PYTHON) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11) or sys.implementation.name != "cpython")' 2>/dev/null || { \
  echo "error: korvex_engine needs CPython 3.11, and '$(PYTHON)' is missing or another version;" >&2; \
  echo "       install Python 3.11 or run make with PYTHON=/path/to/python3.11" >&2; exit 1; }
endef

define check_venv_python
if [ -f $(1)/pyvenv.cfg ]; then \
  want=$$($(PYTHON) -c 'import os, sys; print(os.path.realpath(sys._base_executable))') && \
  have=$$($(PYTHON) -c 'import os, sys; cfg = dict(line.split(" = ", 1) for line in open(sys.argv[1]).read().splitlines() if " = " in line); print(os.path.realpath(cfg.get("executable") or os.path.join(cfg.get("home", ""), "python3.11")))' $(1)/pyvenv.cfg) && \
  if [ "$$want" != "$$have" ]; then \
    echo "error: $(1) was made with $$have, but PYTHON=$(PYTHON) is $$want;" >&2; \
    echo "       run 'make clean' to set up again with it, or leave PYTHON= out to keep $(1)" >&2; exit 1; \
  fi; \
fi
endef

python-check python-check-asan:
ifneq ($(filter command line environment override,$(origin PYTHON)),)
	@$(check_python)
	@$(call check_venv_python,$(if $(findstring asan,$@),$(ASAN_VENV),$(VENV)))
endif

$(STAMP): | python-check
$(ASAN_STAMP): | python-check-asan

# A virtual environment holding the build requirements (CMake included), so a
# build needs nothing from the system but Python 3.11 and a C++17 compiler.
$(STAMP) $(ASAN_STAMP): %/.deps-stamp: pyproject.toml
	@$(check_python)
	$(PYTHON) -m venv $*
	$*/bin/python -m pip install -q --upgrade pip
	$*/bin/python -c "import tomllib; print('\n'.join(tomllib.load(open('pyproject.toml','rb'))['build-system']['requires']))" > $*/build-requirements.txt
	$*/bin/python -m pip install -q -r $*/build-requirements.txt
	touch $@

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

# The out-of-memory tests limit the address space, which ASan's shadow memory cannot
# live in; they are the only ones left out.
asan: VENV_PATH = PATH="$(abspath $(ASAN_VENV))/bin:$$PATH"
asan: $(ASAN_STAMP)
	$(ASAN_PY) -m pip install -q --no-build-isolation '.[test]' -C build-dir=build/asan \
	  -C cmake.build-type=RelWithDebInfo -C 'cmake.define.CMAKE_CXX_FLAGS=$(SAN_FLAGS)' \
	  -C 'cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined'
	@$(VENV_PATH) cmake -S tests/native -B build/asan-native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  '-DCMAKE_CXX_FLAGS=$(SAN_FLAGS)' -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined > /dev/null
	@$(VENV_PATH) cmake --build build/asan-native
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 build/asan-native/korvex_native_tests
	$(SAN_ENV) $(ASAN_PY) -P -m pytest -q -k 'not running_out_of_memory'

# The peers are installed on their own, with build isolation: some (hnswlib) build from
# source and bring their own build requirements.
bench: build
	$(PY) -c "import tomllib; print('\n'.join(tomllib.load(open('pyproject.toml','rb'))['project']['optional-dependencies']['bench']))" > $(VENV)/bench-requirements.txt
	$(PY) -m pip install -q -r $(VENV)/bench-requirements.txt
	$(PY) -P bench/run_all.py

clean:
	rm -rf build $(VENV) $(ASAN_VENV)
