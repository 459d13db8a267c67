// Headless chromium for tests: loads one local file, lets its scripts and timers run, and
// returns the DOM as serialised after that.
#pragma once

#include <string>
#include <utility>

#include "lib/base/error.h"

namespace browsertest {

// Path of the chromium binary, or empty when it is not installed.
std::string ChromiumPath();

// Loads `htmlPath` (absolute) with a fresh profile under `profileDir` and returns the DOM that
// chromium dumps once the page has loaded and `virtualMillis` of page time have passed.
base::Result<std::string> DumpDOM(const std::string& html_path, const std::string& profile_dir,
                                  int virtual_millis = 3000);

}  // namespace browsertest
