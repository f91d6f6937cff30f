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

// OSError "{argument}: ..." (say, "--out runs/x: ...") unless `dir` is a
// folder this process may write into, or could be created as one (its nearest
// existing ancestor is such a folder). Creates nothing.
void check_writable_folder(const std::string& dir, const std::string& argument);

}  // namespace nemrak::app
