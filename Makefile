# make demo: install what is missing, build, price the built-in example field.
# make test: the same set-up, then the C++ tests and the Python suite under
#            NumPy 2 and NumPy 1.26, and the stable-ABI audit of the wheel.
# make bench: the benchmarks (not part of the tests).
# make fuzz:  the fuzzers (not part of the tests; FUZZ_SECONDS each, default 60).

PYTHON ?= python3
VENV := .venv
VENV_NP1 := .venv-np1
JOBS ?= 2

.PHONY: demo test bench system-packages venvs wheel cpp-test py-test abi3-audit clean \
	fuzz fuzz-atheris fuzz-system-packages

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

# Coverage-guided fuzzing of the argument binding and conversions: the module
# built by clang with libFuzzer's coverage and AddressSanitizer (+ undefined
# behaviour) in build/fuzz, driven from Python by atheris under the merged
# sanitizer + libFuzzer runtime. Findings land in fuzz/findings/ (not in git).
VENV_FUZZ := .venv-fuzz
FUZZ_SECONDS ?= 60
FUZZ_BUILD := build/fuzz
FUZZ_RUNTIME := $(FUZZ_BUILD)/asan_with_fuzzer.so
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr,function \
	-fno-sanitize-recover=undefined -fno-omit-frame-pointer -g

fuzz: fuzz-atheris

fuzz-system-packages: system-packages
	@tools/system-packages.sh $(PYTHON) fuzz

$(VENV_FUZZ)/.ready: requirements/fuzz.txt
	$(PYTHON) -m venv $(VENV_FUZZ)
	$(VENV_FUZZ)/bin/python -m pip install -q --upgrade pip
	$(VENV_FUZZ)/bin/python -m pip install -q -r requirements/fuzz.txt
	touch $@

fuzz-atheris: fuzz-system-packages $(VENV_FUZZ)/.ready
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPLACINGS_PYTHON=ON -DPLACINGS_TESTS=OFF -DPython_EXECUTABLE=$(abspath $(VENV_FUZZ))/bin/python \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target placings
	[ -e $(FUZZ_RUNTIME) ] || tools/fuzz-runtime.sh $(FUZZ_RUNTIME)
	mkdir -p $(FUZZ_BUILD)/corpus fuzz/findings
	cd fuzz && PYTHONPATH=$(abspath $(FUZZ_BUILD)) LD_PRELOAD=$(abspath $(FUZZ_RUNTIME)) \
	  ASAN_OPTIONS=detect_leaks=0:log_path=findings/sanitizer:allocator_may_return_null=1:max_allocation_size_mb=2048:handle_abort=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=findings/sanitizer PLACINGS_NUM_THREADS=2 \
	  ../$(VENV_FUZZ)/bin/python fuzz_arguments.py -max_total_time=$(FUZZ_SECONDS) -timeout=20 \
	  -rss_limit_mb=6144 -malloc_limit_mb=4096 -artifact_prefix=findings/ -print_final_stats=1 \
	  $(abspath $(FUZZ_BUILD))/corpus seeds

clean:
	rm -rf build dist fuzz/findings $(VENV) $(VENV_NP1) $(VENV_FUZZ)
