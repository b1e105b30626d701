# The one entry point: `make test` builds and runs every test, `make run`
# builds and starts the program. Both install missing Debian packages first.

BUILD_DIR  ?= build
TSAN_DIR   ?= build-tsan
BUILD_TYPE ?= Release
JOBS       ?= $(shell nproc)

# Build and run-time needs, all from Debian.
PACKAGES := cmake g++ make pkg-config ccache \
            juce-modules-source libusb-1.0-0-dev \
            libcurl4-openssl-dev libasound2-dev libfreetype-dev libfontconfig-dev \
            libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev libx11-dev \
            libxext6 libxcursor1 libxinerama1 libxrandr2 libxrender1 \
            fontconfig-config fonts-dejavu-core \
            googletest libgtest-dev libcpp-httplib-dev libssl-dev openssl \
            xvfb xauth xdotool

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build test test-tsan run clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    echo "Installing:$$missing"; \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi

$(BUILD_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: deps $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The threaded USB-MIDI tests run first under ThreadSanitizer, then every
# test; GUI tests need an X server, so everything runs under a private Xvfb.
test: build test-tsan
	cd $(BUILD_DIR) && xvfb-run -a -s "-screen 0 1280x800x24" \
	    ctest --output-on-failure -j $(JOBS) --timeout 600

$(TSAN_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORIN_SANITIZE=thread

test-tsan: deps $(TSAN_DIR)/CMakeCache.txt
	cmake --build $(TSAN_DIR) -j $(JOBS) --target halvorin_core_tests
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1" \
	    ctest --output-on-failure -j $(JOBS) --timeout 600 -R '^(MIDISysExComm|JuceMidiPortLayer|HvnFileLogger)'

run: build
	$(BUILD_DIR)/FirmwareUpdateSoftware/HalvorinFirmwareUpdate

clean:
	rm -rf $(BUILD_DIR) $(TSAN_DIR)
