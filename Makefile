# The two commands of the README: `make demo` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON -DAGENT_WERROR=ON -DAGENT_BUILD_BENCH=OFF

.PHONY: all bootstrap configure build test demo bench fuzz format clean deb

all: build

bootstrap:
	@bash scripts/bootstrap.sh

configure: bootstrap
	@cmake -G Ninja -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@ninja -C $(BUILD)

test: build
	@bash scripts/test.sh $(BUILD)

demo: build
	@bash scripts/demo.sh $(BUILD)

bench:
	@bash scripts/bootstrap.sh
	@cmake -G Ninja -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
	@ninja -C build-bench
	@bash bench/run.sh build-bench

# The Debian package (dist/orvane-agent_<version>_<arch>.deb) from a Release build of its own.
DEB_BUILD ?= build-release
deb:
	@bash scripts/bootstrap.sh
	@cmake -G Ninja -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF >/dev/null
	@ninja -C $(DEB_BUILD) agent
	@bash packaging/deb/build.sh $(DEB_BUILD)/src/main/agent dist

# The fuzz targets, each for FUZZ_SECONDS on its corpus (the test stage gives them 15 s).
FUZZ_SECONDS ?= 300
fuzz:
	@bash scripts/bootstrap.sh
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
