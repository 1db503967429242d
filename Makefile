# Developer entry points.  Each target installs what it needs (idempotently) and builds.
#   make demo   run velnor on an example input
#   make test   run the test suite
PYTHON ?= python3
VENV   := .venv
VPY    := $(VENV)/bin/python
STAMP  := $(VENV)/.deps-installed
BUILD  := build/dev
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_INPUT ?= examples/h2o_sto3g.in
PYTEST_ARGS ?=
# OpenMP (PySCF) and OpenBLAS threads oversubscribe small shared machines badly: one thread
# each unless asked otherwise.
export OMP_NUM_THREADS ?= 1
export OPENBLAS_NUM_THREADS ?= 1

.PHONY: all setup build test demo install clean

all: build

$(STAMP): pyproject.toml Makefile
	test -x $(VPY) || $(PYTHON) -m venv --system-site-packages $(VENV)
	$(VPY) -m pip install --quiet --disable-pip-version-check \
	    numpy scipy pyscf openfermion block2 pytest 'pybind11>=3' 'scikit-build-core>=0.10' cmake ninja
	touch $(STAMP)

setup: $(STAMP)

build: setup
	@CMAKE=$$($(VPY) -c 'import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "cmake"))'); \
	NINJA=$$($(VPY) -c 'import ninja, os; print(os.path.join(ninja.BIN_DIR, "ninja"))'); \
	if [ ! -f $(BUILD)/build.ninja ]; then \
	  $$CMAKE -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$$NINJA -DCMAKE_BUILD_TYPE=Release \
	    -DVELNOR_INPLACE=ON -DPython_EXECUTABLE=$$($(VPY) -c 'import sys; print(sys.executable)') \
	    -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) >/dev/null || exit 1; \
	fi; \
	$$CMAKE --build $(BUILD) -j $(JOBS)

test: build
	$(VPY) -m pytest tests $(PYTEST_ARGS)

demo: build
	$(VPY) -m velnor run $(DEMO_INPUT)

install: setup
	$(VPY) -m pip install --no-build-isolation .

clean:
	rm -rf build
	find velnor -name '*.so' -delete
