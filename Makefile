# The two commands of the README: `make test` and `make run ARGS=...`.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build build-asan test test-fast run tavin desktop-entry bench clean

all: build

setup:
	bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON -DZARN_BENCH=OFF $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

build-asan: setup $(ASAN_BUILD)/build.ninja
	ninja -C $(ASAN_BUILD) -j $(JOBS)

# Every test, in the release build and again under the sanitizers.
test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# With ARGS, runs zarn with them. Without, compresses a folder of generated
# sample photographs (demo/photos) into demo/compressed and lists the result.
DEMO ?= demo
run: build
ifneq ($(ARGS),)
	$(BUILD)/cmd/zarn/zarn $(ARGS)
else
	@test -d $(DEMO)/photos || $(BUILD)/bench/samples $(DEMO)/photos 12 >/dev/null
	$(BUILD)/cmd/zarn/zarn bulk --src $(DEMO)/photos --dst $(DEMO)/compressed \
	  --format webp --mode lossy --metadata strip --fit fit --width 1600 --height 1600 \
	  --quality 80 --existing overwrite --yes
	@ls -lR $(DEMO)/compressed
endif

# The desktop app; ARGS are images or folders to open in it.
tavin: build
	$(BUILD)/cmd/zarn/tavin $(ARGS)

# Lists tavin among the desktop's applications (this build's program).
APPLICATIONS ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/applications
desktop-entry: build
	install -D -m 0644 $(BUILD)/cmd/zarn/org.zarn.tavin.desktop $(APPLICATIONS)/org.zarn.tavin.desktop

bench: build
	for b in $(BUILD)/bench/*_bench; do $$b || exit 1; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
