# make demo: install what the demo needs, build, price the built-in example field.
# make test: the C++ tests; the Python suite under NumPy 2, NumPy 1.26, on the
#            scalar path, and on the oldest and newest CPython found; the type
#            stub against the module and the pricing layer's types; the
#            stable-ABI audit of the wheel.
# make wheel: sdist and wheel as released: the wheel built from the sdist where no
#            system Boost is visible, tagged manylinux, and checked in fresh
#            environments (see README).
# make sanitize: the C++ tests and the Python suite on a build with the address
#            and undefined-behaviour sanitizers, and the threaded C++ tests on
#            a build with the thread sanitizer.
# make docs: the documentation site in build/docs/html (Sphinx, warnings are errors),
#            the examples run for its gallery; make test loads every page in
#            headless Chromium (docs-check).
# make bench: the benchmarks (not part of the tests).
# make fuzz: the fuzzers, FUZZ_SECONDS each (not part of the tests): generated calls
#            of every entry point, and coverage-guided fuzzing of the argument binding.
# Every step leaves a stamp: a second run redoes only what changed.

PYTHON ?= python3
VENV := .venv
VENV_NP1 := .venv-np1
VENV_OLDEST := .venv-py39
VENV_NEWEST := .venv-py313
JOBS ?= 2

# The oldest and newest CPython the package supports; empty when not found
# (their runs are then skipped), or given on the command line.
ifeq ($(origin PYTHON39),undefined)
PYTHON39 := $(shell tools/find-python.sh 3.9)
endif
ifeq ($(origin PYTHON313),undefined)
PYTHON313 := $(shell tools/find-python.sh 3.13)
endif

# What goes into the wheel: a change to any of these rebuilds it (the CMake
# build directory is kept, so only what changed is compiled).
SOURCE_DIRS := module pool vecmath lattice factor topk groups classic baselines
SOURCES := CMakeLists.txt pyproject.toml docs/pypi.md LICENSE module/exports.map module/placings.pyi module/py.typed \
  $(wildcard $(foreach ext,cpp hpp inl,$(addsuffix /*.$(ext),$(SOURCE_DIRS)))) \
  $(wildcard python/placings_market/*.py) python/placings_market/py.typed
WHEELHOUSE := build/wheelhouse
WHEEL_STAMP := $(WHEELHOUSE)/.built

TEST_ENVS := $(VENV) $(VENV_NP1) $(if $(PYTHON39),$(VENV_OLDEST)) $(if $(PYTHON313),$(VENV_NEWEST))

.PHONY: demo test docs docs-check docs-system-packages bench fuzz fuzz-hypothesis fuzz-atheris fuzz-system-packages system-packages release-system-packages wheel cpp-test py-test typing abi3-audit clean \
	sanitize asan-build asan-cpp-test asan-py-test tsan-test

demo: $(VENV)/.demo-ready $(VENV)/.placings
	$(VENV)/bin/python demo/demo.py

test: cpp-test py-test typing abi3-audit docs-check

# NumPy's BLAS threads would spin beside the timed code: one BLAS thread.
bench: $(VENV)/.placings $(VENV)/.bench-ready
	@for b in bench/bench_*.py; do echo "== $$b"; \
	  (cd bench && OPENBLAS_NUM_THREADS=1 ../$(VENV)/bin/python $$(basename $$b)) || exit 1; done

# Generated calls of every entry point under NumPy 2 and NumPy 1.26: rounds of
# FUZZ_EXAMPLES calls per entry point with seeds FUZZ_SEED, FUZZ_SEED + 1, ...
# until FUZZ_SECONDS have passed in each environment. The call being made is in
# build/fuzz-last-call.txt (what a crash or a hang was doing); the diagnostics of
# refused calls go to build/fuzz-kernel.log.
FUZZ_SECONDS ?= 420
FUZZ_EXAMPLES ?= 200
FUZZ_SEED ?= 1
fuzz: fuzz-hypothesis fuzz-atheris

fuzz-hypothesis: $(VENV)/.ready $(VENV)/.placings $(VENV_NP1)/.placings
	@mkdir -p build && rm -f build/fuzz-kernel.log
	@for env in $(VENV) $(VENV_NP1); do \
	  $$env/bin/python -c "import numpy; print('Fuzzing under NumPy', numpy.__version__)" && \
	  (cd tests/python && PLACINGS_FUZZ_LAST_CALL=../../build/fuzz-last-call.txt \
	    PLACINGS_FUZZ_KERNEL_LOG=../../build/fuzz-kernel.log \
	    ../../$$env/bin/python fuzz_entries.py --seconds $(FUZZ_SECONDS) --examples $(FUZZ_EXAMPLES) \
	    --seed $(FUZZ_SEED)) || exit 1; \
	done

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
asan-build: $(VENV)/.ready | system-packages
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

tsan-test: $(VENV)/.build-ready | system-packages
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_CXX_FLAGS_RELEASE=$(TSAN_FLAGS)" -DPLACINGS_PYTHON=OFF -DPLACINGS_TESTS=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VENV)/bin/python >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:die_after_fork=0 ctest --output-on-failure -j $(JOBS) --timeout 300 \
	  -R '$(TSAN_TESTS)'

# Coverage-guided fuzzing of the argument binding and conversions: the module
# built by clang with libFuzzer's coverage and AddressSanitizer (+ undefined
# behaviour) in build/fuzz, driven from Python by atheris under the merged
# sanitizer + libFuzzer runtime. Findings land in fuzz/findings/ (not in git).
VENV_FUZZ := .venv-fuzz
FUZZ_BUILD := build/fuzz
FUZZ_RUNTIME := $(FUZZ_BUILD)/asan_with_fuzzer.so
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr,function \
	-fno-sanitize-recover=undefined -fno-omit-frame-pointer -g


fuzz-system-packages: system-packages
	@tools/system-packages.sh $(PYTHON) fuzz

release-system-packages: system-packages
	@tools/system-packages.sh $(PYTHON) release

docs-system-packages: system-packages
	@tools/system-packages.sh $(PYTHON) docs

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

# Debian packages: installed with apt-get when missing and run as root.
system-packages:
	@tools/system-packages.sh $(PYTHON)

# The main environment: build tools first, then what the demo, the tests or
# the benchmarks add to it.
$(VENV)/.build-ready: requirements/build.txt | system-packages
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install -q --upgrade pip
	$(VENV)/bin/python -m pip install -q -r requirements/build.txt
	touch $@

$(VENV)/.demo-ready: $(VENV)/.build-ready requirements/demo.txt
	$(VENV)/bin/python -m pip install -q -r requirements/demo.txt
	touch $@

$(VENV)/.ready: $(VENV)/.build-ready requirements/dev.txt
	$(VENV)/bin/python -m pip install -q -r requirements/dev.txt
	touch $@

$(VENV)/.docs-ready: $(VENV)/.ready requirements/docs.txt
	$(VENV)/bin/python -m pip install -q -r requirements/docs.txt
	touch $@

$(VENV)/.bench-ready: $(VENV)/.ready requirements/bench.txt
	$(VENV)/bin/python -m pip install -q -r requirements/bench.txt
	touch $@

# Test-only environments: NumPy and pytest, nothing else.
define test_env
$(1)/.ready: $(3) | system-packages
	$(2) -m venv $(1)
	$(1)/bin/python -m pip install -q --upgrade pip
	$(1)/bin/python -m pip install -q -r $(3)
	touch $$@
endef
$(eval $(call test_env,$(VENV_NP1),$(PYTHON),requirements/numpy1.txt))
$(eval $(call test_env,$(VENV_OLDEST),$(PYTHON39),requirements/oldest.txt))
$(eval $(call test_env,$(VENV_NEWEST),$(PYTHON313),requirements/newest.txt))

# The manylinux tag of the wheel: the oldest glibc its symbols allow with this
# toolchain (g++ 12 on glibc 2.36, libstdc++ linked in); auditwheel refuses a
# wheel that needs more.
MANYLINUX ?= manylinux_2_34_x86_64
AUDITWHEEL := PATH=$(CURDIR)/$(VENV)/bin:$$PATH auditwheel
# One abi3 wheel, built against NumPy 2 headers with the main environment's
# build tools and tagged as released, installed into every environment that runs it.
$(WHEEL_STAMP): $(SOURCES) $(VENV)/.build-ready
	rm -rf $(WHEELHOUSE)
	$(VENV)/bin/python -m pip wheel -q --no-build-isolation --no-deps -w $(WHEELHOUSE)/built .
	$(AUDITWHEEL) repair --plat $(MANYLINUX) --only-plat -w $(WHEELHOUSE) $(WHEELHOUSE)/built/*.whl
	rm -rf $(WHEELHOUSE)/built
	touch $@

define install_wheel
$(1)/.placings: $(WHEEL_STAMP) $(2)
	$(1)/bin/python -m pip install -q --force-reinstall --no-deps $(WHEELHOUSE)/*.whl
	touch $$@
endef
$(eval $(call install_wheel,$(VENV),$(VENV)/.build-ready))
$(foreach env,$(VENV_NP1) $(VENV_OLDEST) $(VENV_NEWEST),$(eval $(call install_wheel,$(env),$(env)/.ready)))

# The C++ builds take Boost.Math's headers from the main environment's boost-headers.
cpp-test: $(VENV)/.build-ready | system-packages
	cmake -S . -B build/cpp -G Ninja -DPLACINGS_PYTHON=OFF -DPLACINGS_TESTS=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VENV)/bin/python >/dev/null
	cmake --build build/cpp -j $(JOBS)
	$(VENV)/bin/python tools/check_boost_headers.py build/cpp
	cd build/cpp && ctest --output-on-failure -j $(JOBS) --timeout 120

# Under NumPy 2 and NumPy 1.26, once more on the scalar reference path of the
# row functions (PLACINGS_SIMD=0), then on the oldest and newest CPython.
py-test: $(VENV)/.ready $(addsuffix /.placings,$(TEST_ENVS))
	@for run in "$(VENV) " "$(VENV_NP1) " "$(VENV) 0" "$(VENV_OLDEST) " "$(VENV_NEWEST) "; do \
	  set -- $$run; env=$$1; simd=$${2:-}; \
	  if [ ! -f $$env/.placings ]; then \
	    echo "SKIPPED: Python tests in $$env: no interpreter found (set PYTHON39 / PYTHON313)"; continue; fi; \
	  $$env/bin/python -c "import sys, numpy; print('Python tests under Python', sys.version.split()[0], 'NumPy', numpy.__version__)" && \
	  if [ -n "$$simd" ]; then echo "(PLACINGS_SIMD=$$simd: scalar path)"; fi && \
	  (cd tests/python && PLACINGS_SIMD=$$simd ../../$$env/bin/python -m pytest -q -p no:cacheprovider .) || exit 1; \
	done

# The stub against the installed module, the pricing layer's own types under
# --strict, and a typed caller; from outside the source tree, so that only the
# installed wheel is seen.
typing: $(VENV)/.ready $(VENV)/.placings
	cd build && ../$(VENV)/bin/python -m mypy.stubtest placings placings_market
	cd build && ../$(VENV)/bin/python -m mypy --strict --cache-dir mypy-cache -p placings_market
	cd build && ../$(VENV)/bin/python -m mypy --strict --cache-dir mypy-cache ../examples/typed_usage.py
	$(VENV)/bin/python examples/typed_usage.py >/dev/null

# The documentation site, from the wheel installed in the main environment (the
# Sphinx tools join it from requirements/docs.txt); its gallery runs the examples.
# Then every page in headless Chromium, and a picture of the tour.
DOCS := build/docs
DOCS_INPUTS := $(wildcard docs/*.md docs/*.py docs/_ext/*.py docs/_static/*) README.md CHANGELOG.md \
  module/placings.pyi $(wildcard examples/*.py)
docs: $(DOCS)/.built

$(DOCS)/.built: $(DOCS_INPUTS) $(VENV)/.docs-ready $(VENV)/.placings
	rm -rf $(DOCS)/html $(DOCS)/doctrees
	cd docs && ../$(VENV)/bin/python -m sphinx -W --keep-going -q -b html -d ../$(DOCS)/doctrees . ../$(DOCS)/html
	touch $@

docs-check: $(DOCS)/.checked

$(DOCS)/.checked: $(DOCS)/.built tools/check_docs_site.py | docs-system-packages
	$(VENV)/bin/python tools/check_docs_site.py $(DOCS)/html $(DOCS)/tour.png
	touch $@

abi3-audit: $(VENV)/.ready $(WHEEL_STAMP)
	$(VENV)/bin/abi3audit --strict --report $(WHEELHOUSE)/*.whl

# The release check: python -m build makes the sdist and builds the wheel
# from it in an isolated environment (build requirements, boost-headers among
# them, from the index), with the system's Boost headers hidden
# (tools/hide-system-boost.sh) and the Boost headers the compiler read listed
# from its dependency log; then the sdist's contents, the manylinux repair and
# the audits, the wheel installed with only its declared dependencies into
# fresh environments on each interpreter, and the libmvec functions it calls
# under each PLACINGS_SIMD setting.
SDIST_BUILD := build/sdist-wheel
wheel: $(VENV)/.ready | system-packages release-system-packages
	rm -rf dist build/wheel-check $(SDIST_BUILD)
	tools/hide-system-boost.sh $(VENV)/bin/python -m build --outdir dist/built \
	  -C build-dir=$(CURDIR)/$(SDIST_BUILD) .
	$(VENV)/bin/python tools/check_boost_headers.py $(SDIST_BUILD) $(VENV)/bin/ninja
	mv dist/built/*.tar.gz dist/
	$(VENV)/bin/python tools/check_sdist.py dist/*.tar.gz
	$(AUDITWHEEL) repair --plat $(MANYLINUX) --only-plat -w dist dist/built/*.whl
	rm -rf dist/built
	$(AUDITWHEEL) show dist/*.whl
	$(VENV)/bin/abi3audit --strict --report dist/*.whl
	tools/check-wheel.sh dist/*.whl build/wheel-check \
	  "$(PYTHON) numpy>=2" "$(PYTHON) numpy==1.26.*" "$(PYTHON39) numpy>=2" "$(PYTHON313) numpy>=2"
	tools/check_dispatch.sh build/wheel-check/$(notdir $(PYTHON))-numpy__2/bin/python
	tools/check_build_messages.sh $(CURDIR)/build/wheel-check/$(notdir $(PYTHON))-numpy__2/bin/python \
	  build/missing-tools

clean:
	rm -rf build dist docs/gallery fuzz/findings $(VENV_FUZZ) $(VENV) $(VENV_NP1) $(VENV_OLDEST) $(VENV_NEWEST)
