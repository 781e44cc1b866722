# make demo: install what is missing, build, price the built-in example field.
# make test: the same set-up, then the C++ tests and the Python suite under
#            NumPy 2 and NumPy 1.26, and the stable-ABI audit of the wheel.
# make bench: the benchmarks (not part of the tests).
# make fuzz: long runs of generated calls of every entry point (not part of the tests).

PYTHON ?= python3
VENV := .venv
VENV_NP1 := .venv-np1
JOBS ?= 2

.PHONY: demo test bench fuzz fuzz-hypothesis system-packages venvs wheel cpp-test py-test abi3-audit clean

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

# Generated calls of every entry point under NumPy 2 and NumPy 1.26: rounds of
# FUZZ_EXAMPLES calls per entry point with seeds FUZZ_SEED, FUZZ_SEED + 1, ...
# until FUZZ_SECONDS have passed in each environment. The call being made is in
# build/fuzz-last-call.txt (what a crash or a hang was doing); the diagnostics of
# refused calls go to build/fuzz-kernel.log.
FUZZ_SECONDS ?= 420
FUZZ_EXAMPLES ?= 200
FUZZ_SEED ?= 1
fuzz: fuzz-hypothesis

fuzz-hypothesis: wheel
	@mkdir -p build && rm -f build/fuzz-kernel.log
	@for env in $(VENV) $(VENV_NP1); do \
	  $$env/bin/python -c "import numpy; print('Fuzzing under NumPy', numpy.__version__)" && \
	  (cd tests/python && PLACINGS_FUZZ_LAST_CALL=../../build/fuzz-last-call.txt \
	    PLACINGS_FUZZ_KERNEL_LOG=../../build/fuzz-kernel.log \
	    ../../$$env/bin/python fuzz_entries.py --seconds $(FUZZ_SECONDS) --examples $(FUZZ_EXAMPLES) \
	    --seed $(FUZZ_SEED)) || exit 1; \
	done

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

clean:
	rm -rf build dist $(VENV) $(VENV_NP1)
