#pragma once
// Checks the commands make before any work starts, so that a wrong argument
// or file is named at once rather than after minutes of loading.
#include <c10/core/Device.h>

#include <string>

#include "nemrak/data/taxonomy.hpp"

namespace nemrak::app {

// The device of a --device text; ValueError "--device: ..." otherwise.
c10::Device device_argument(const std::string& text);

// The label space of a taxonomy file; every error names the file.
data::Taxonomy read_taxonomy(const std::string& path, bool ignore_unknown = false);

// OSError "{what} {path}: ..." unless `dir` is (or can be created as) a folder
// this process may write into. Creates it.
void writable_folder(const std::string& dir, const std::string& what);

}  // namespace nemrak::app
