# make demo: install what is missing, build, price the built-in example field.
# make test: the same set-up, then the C++ tests and the Python suite under
#            NumPy 2 and NumPy 1.26, and the stable-ABI audit of the wheel.
# make sanitize: the C++ tests and the Python suite on a build with the address
#            and undefined-behaviour sanitizers, and the threaded C++ tests on
#            a build with the thread sanitizer.
# make bench: the benchmarks (not part of the tests).

PYTHON ?= python3
VENV := .venv
VENV_NP1 := .venv-np1
JOBS ?= 2

.PHONY: demo test bench system-packages venvs wheel cpp-test py-test abi3-audit clean \
	sanitize asan-build asan-cpp-test asan-py-test tsan-test

demo: wheel
	$(VENV)/bin/python demo/demo.py

test: cpp-test py-test abi3-audit

# NumPy's BLAS threads would spin beside the timed code: one BLAS thread.
bench: wheel $(VENV)/.bench-ready
	@for b in bench/bench_*.py; do echo "== $$b"; \
	  (cd bench && OPENBLAS_NUM_THREADS=1 ../$(VENV)/bin/python $$(basename $$b)) || exit 1; done

$(VENV)/.bench-ready: $(VENV)/.ready requirements/bench.txt
	$(VENV)/bin/python -m pip install -q -r requirements/bench.txt
	touch $@

# Debian packages: installed with apt-get when missing and run as root.
system-packages:
	@tools/system-packages.sh $(PYTHON)

$(VENV)/.ready: requirements/dev.txt
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install -q --upgrade pip
	$(VENV)/bin/python -m pip install -q -r requirements/dev.txt
	touch $@

$(VENV_NP1)/.ready: requirements/numpy1.txt
	$(PYTHON) -m venv $(VENV_NP1)
	$(VENV_NP1)/bin/python -m pip install -q --upgrade pip
	$(VENV_NP1)/bin/python -m pip install -q -r requirements/numpy1.txt
	touch $@

venvs: system-packages $(VENV)/.ready $(VENV_NP1)/.ready

# One abi3 wheel, built against NumPy 2 headers, installed into both venvs.
wheel: venvs
	rm -rf dist
	$(VENV)/bin/python -m pip wheel -q --no-build-isolation --no-deps -w dist .
	$(VENV)/bin/python -m pip install -q --force-reinstall --no-deps dist/*.whl
	$(VENV_NP1)/bin/python -m pip install -q --force-reinstall --no-deps dist/*.whl

cpp-test: system-packages
	cmake -S . -B build/cpp -G Ninja -DPLACINGS_PYTHON=OFF -DPLACINGS_TESTS=ON >/dev/null
	cmake --build build/cpp -j $(JOBS)
	cd build/cpp && ctest --output-on-failure -j $(JOBS) --timeout 120

# Under NumPy 2 and NumPy 1.26, and once more on the scalar reference path of
# the row functions (PLACINGS_SIMD=0).
py-test: wheel
	@for run in "$(VENV) " "$(VENV_NP1) " "$(VENV) 0"; do \
	  set -- $$run; env=$$1; simd=$${2:-}; \
	  $$env/bin/python -c "import numpy; print('Python tests under NumPy', numpy.__version__)" && \
	  if [ -n "$$simd" ]; then echo "(PLACINGS_SIMD=$$simd: scalar path)"; fi && \
	  (cd tests/python && PLACINGS_SIMD=$$simd ../../$$env/bin/python -m pytest -q -p no:cacheprovider .) || exit 1; \
	done

abi3-audit: wheel
	$(VENV)/bin/abi3audit --strict --report dist/*.whl

# Sanitized builds keep NDEBUG (a Debug build trips an assertion inside Boost)
# and optimise a little, so that the suites run in reasonable time.
SANITIZE_FLAGS := -O1 -g -fno-omit-frame-pointer -DNDEBUG
ASAN_FLAGS := $(SANITIZE_FLAGS) -fsanitize=address,undefined -fno-sanitize-recover=undefined
TSAN_FLAGS := $(SANITIZE_FLAGS) -fsanitize=thread
UBSAN_ENV := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The threaded C++ tests: the pool's own, and those that compare thread counts
# (TSAN_TESTS=. runs them all). A child forked from a threaded test starts the
# threads of its private pool, which the thread sanitizer runs and checks only
# when told not to stop at such a start (die_after_fork=0).
TSAN_TESTS := ^(ThreadCount|Pool|ProcessPool)\.|SameBits|ThreadCount$$

sanitize: asan-cpp-test asan-py-test tsan-test

# One build directory for the C++ tests and the module: they share the kernels.
asan-build: venvs
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_CXX_FLAGS_RELEASE=$(ASAN_FLAGS)" -DPLACINGS_PYTHON=ON -DPLACINGS_TESTS=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VENV)/bin/python >/dev/null
	cmake --build build/asan -j $(JOBS)

asan-cpp-test: asan-build
	cd build/asan && $(UBSAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 300

# The Python suite from the NumPy 2 environment on the sanitized module
# (PYTHONPATH puts it before the installed wheel; the first line shows which
# file was imported). The uninstrumented interpreter needs the address
# sanitizer's runtime preloaded, and the C++ runtime beside it: the runtime
# finds the real __cxa_throw only if that is loaded when the runtime starts.
# Subprocesses and forked children of the tests inherit all of it. Leaks are
# checked, less those of the interpreter and NumPy (tools/lsan-python.supp).
ASAN_PYTHON = env PYTHONPATH=$(CURDIR)/build/asan PLACINGS_TEST_UNDER_SANITIZERS=1 \
	  LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan-python.supp:print_suppressions=0 $(UBSAN_ENV) \
	  ../../$(VENV)/bin/python

asan-py-test: asan-build
	cd tests/python && $(ASAN_PYTHON) -c "import placings, sys; print('Python tests on', placings.__file__); \
	  sys.exit(not placings.__file__.startswith('$(CURDIR)/build/asan/'))"
	cd tests/python && $(ASAN_PYTHON) -m pytest -q -p no:cacheprovider -rs .

tsan-test: system-packages
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_CXX_FLAGS_RELEASE=$(TSAN_FLAGS)" -DPLACINGS_PYTHON=OFF -DPLACINGS_TESTS=ON >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:die_after_fork=0 ctest --output-on-failure -j $(JOBS) --timeout 300 \
	  -R '$(TSAN_TESTS)'

clean:
	rm -rf build dist $(VENV) $(VENV_NP1)
