# Set-up and everyday commands. Each one installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run demo test unit-test sanitize-test sanitize-e2e fuzz package perf clean

deps:
	@bash tools/install-deps.sh

$(BUILD)/Makefile: CMakeLists.txt
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: deps $(BUILD)/Makefile
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash tools/run-varnolde $(BUILD)

# The program with an emulated camera (all controls, a picture that is sharp at one focus), for
# trying Varnolde without a webcam.
demo: build
	@tools/run-with-camera tools/camera-emulator/demo.json -- $(BUILD)/varnolde

# The tests: the unit and widget tests, the emulator's tests and the end-to-end tests with the
# 3-minute soak (about 3.5 minutes of wall time; VARNOLDE_SOAK_SECONDS sets its length); then the
# unit and widget tests under ThreadSanitizer and AddressSanitizer, the end-to-end tests (the soak
# and the full-frame-rate tests aside) against the AddressSanitizer build of the program, and every
# fuzz target for TEST_FUZZ_SECONDS.
TEST_FUZZ_SECONDS ?= 30
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) sanitize-test
	$(MAKE) sanitize-e2e
	$(MAKE) fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)

sanitize-test: deps
	cmake -S . -B $(BUILD)-tsan -DVARNOLDE_SANITIZE=thread -DVARNOLDE_BUILD_BENCH=OFF >/dev/null
	cmake --build $(BUILD)-tsan -j $(JOBS) --target varnolde_tests
	cd $(BUILD)-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" QT_QPA_PLATFORM=offscreen ./varnolde_tests
	cmake -S . -B $(BUILD)-asan -DVARNOLDE_SANITIZE=address -DVARNOLDE_BUILD_BENCH=OFF >/dev/null
	cmake --build $(BUILD)-asan -j $(JOBS) --target varnolde_tests
	cd $(BUILD)-asan && ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" QT_QPA_PLATFORM=offscreen ./varnolde_tests

# The end-to-end tests (the soak and the full-frame-rate tests aside) against the AddressSanitizer
# and UndefinedBehaviorSanitizer build of the program, with the emulated camera preloaded after the ASan runtime. The program's
# reports go to files (its stderr is not kept); any report, or a test that fails, fails the run.
SANITIZER_LOGS = $(CURDIR)/$(BUILD)-asan/sanitizer-logs
# OpenCV's gphoto2 back end, which the any-back-end fallback reaches for a camera that refuses to
# open, leaks inside libgphoto2 and libusb through plug-ins it unloads again, so the leak stacks
# name no library a suppression could match: it is left out of this run.
sanitize-e2e: deps
	cmake -S . -B $(BUILD)-asan -DVARNOLDE_SANITIZE=address -DVARNOLDE_BUILD_BENCH=OFF >/dev/null
	cmake --build $(BUILD)-asan -j $(JOBS)
	rm -rf $(SANITIZER_LOGS) && mkdir -p $(SANITIZER_LOGS)
	cd $(BUILD)-asan && OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0 \
		ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$(SANITIZER_LOGS)/asan" \
		LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0" \
		UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$(SANITIZER_LOGS)/ubsan" \
		ctest --output-on-failure -j $(JOBS) -L e2e -LE 'soak|full_rate'
	bash tools/check-sanitizer-logs $(SANITIZER_LOGS)

# The libFuzzer targets, FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz: deps
	bash tools/run-fuzz $(FUZZ_SECONDS)

# The Debian package, varnolde_<version>_<arch>.deb, in $(BUILD)/package.
package: build
	cd $(BUILD) && cpack -G DEB

# The seeded soak against faulty emulated cameras alone (VARNOLDE_SOAK_SECONDS, 180 by default;
# VARNOLDE_SOAK_SEED), with its figures.
soak: build
	cd $(BUILD) && ctest --output-on-failure -V -L soak

# The end-to-end performance run (about 30 minutes): Varnolde, built as shipped plus its timing
# records (VARNOLDE_MEASURE), and the peers (ffplay, qv4l2, guvcview) on the emulated camera at
# 1280x720@30, 1920x1080@30 and @60 and 3840x2160@30 in YUYV and 1080p and 4K in MJPEG under Xvfb,
# with perf's profile of each, then the start-up figures; prints the tables and writes the summary
# beside the peers and the start-up table into PERF_DOC (empty: nowhere). PERF_ARGS passes options
# to tools/perf/perf-e2e.py (--seconds 5 for a short try, --peers for none).
PERF_ARGS ?=
PERF_DOC ?= docs/performance.md
perf: deps
	@bash tools/install-deps.sh perf
	cmake -S . -B $(BUILD)-perf -DVARNOLDE_MEASURE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOLDE_BUILD_BENCH=OFF >/dev/null
	cmake --build $(BUILD)-perf -j $(JOBS) --target varnolde camera_emulator
	tools/perf/perf-e2e.py --build $(BUILD)-perf $(if $(PERF_DOC),--doc $(PERF_DOC)) $(PERF_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(BUILD)-asan $(BUILD)-perf build-fuzz
