# Two entry points for a fresh clone:
#   make demo   builds the package into .venv and runs the example
#   make test   builds the package into .venv and runs the whole test suite
# Both are idempotent: the virtual environment and the CMake tree are reused.

PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.deps-stamp

.PHONY: demo test build bench clean

$(STAMP): pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -c "import tomllib; print('\n'.join(tomllib.load(open('pyproject.toml','rb'))['build-system']['requires']))" > $(VENV)/build-requirements.txt
	$(PY) -m pip install -q -r $(VENV)/build-requirements.txt
	touch $(STAMP)

build: $(STAMP)
	$(PY) -m pip install -q --no-build-isolation '.[test]'

demo: build
	$(PY) -P examples/quickstart.py

test: build
	$(PY) -P -m pytest -q

bench: build
	$(PY) -m pip install -q --no-build-isolation '.[test,bench]'
	$(PY) -P bench/run_all.py

clean:
	rm -rf build $(VENV)
