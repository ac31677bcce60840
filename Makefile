# Front door: make build | make test | make run | make bench | make fuzz. SANITIZE=1 builds with ASan+UBSan
# into build/sanitize. BUILD_DIR overrides the build folder.
SANITIZE ?= 0
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build/sanitize
CMAKE_FLAGS += -DQ73_SANITIZE=ON
else
BUILD_DIR ?= build/default
endif
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all build test run bench target fuzz bootstrap clean

all: build

bootstrap:
	@tools/bootstrap.sh

$(BUILD_DIR)/build.ninja: | bootstrap
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) $(if $(filter build/default,$(BUILD_DIR)),-DQ73_BIN_DIR=$(CURDIR)/build/bin)

build: bootstrap $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The portable firmware cross-compiled for the Cortex-M4F, checked for simulator and host names,
# with its size table (cmake/q73_target.cmake).
target: bootstrap $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target q73_target -j $(JOBS)

run: build
	@tools/run.sh

bench: build
	@for b in $$(cmake -L -N $(BUILD_DIR) | sed -n 's/^Q73_BIN_DIR:PATH=//p')/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# libFuzzer harnesses, built with clang in their own folder; each runs FUZZ_TIME seconds
# (FUZZERS="name ..." picks some).
FUZZ_DIR ?= build/fuzz
FUZZ_TIME ?= 60
FUZZERS ?=
fuzz: bootstrap
	@[ -f $(FUZZ_DIR)/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DQ73_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@tools/fuzz.sh $(FUZZ_DIR) $(FUZZ_TIME) $(FUZZERS)

clean:
	rm -rf build/default build/sanitize build/bin build/fuzz
