# The two commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
BUILD := build/release

.PHONY: deps configure build run test tsan bench clean

deps:
	@scripts/install-deps

configure: deps
	@test -f $(BUILD)/build.ninja || cmake --preset release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/src/sorvane $(ARGS)

# Window tests need a display: without one the whole run goes under Xvfb.
# Audio goes to OpenAL's null driver; GPU tests use Mesa's software Vulkan driver.
test: build
	@cd $(BUILD) && if [ -z "$$DISPLAY" ]; then \
	  ALSOFT_DRIVERS=null XDG_RUNTIME_DIR=/tmp xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \
	    ctest --output-on-failure -j $(JOBS) --timeout 600; \
	else ALSOFT_DRIVERS=null ctest --output-on-failure -j $(JOBS) --timeout 600; fi

# The CPU back end and the pool under ThreadSanitizer.
tsan: deps
	@test -f build/tsan/build.ninja || cmake --preset tsan >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@cd build/tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -L unit -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
