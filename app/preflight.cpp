/*
 * Turns argument and file problems into ValueError or OSError messages that name the option or
 * file at fault, before any work starts.
 */
#include "preflight.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "nemrak/infer/runner.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/yaml.hpp"

namespace nemrak::app {

namespace fs = std::filesystem;

c10::Device device_argument(const std::string& text) {
  try {
    return infer::choose_device(text);
  } catch (const ValueError& e) {
    utils::raise<ValueError>("--device: {}", e.what());
  }
}

data::Taxonomy read_taxonomy(const std::string& path, bool ignore_unknown) {
  const utils::json spec = utils::load_yaml(path);  // its errors name the file
  // An empty YAML file loads as null and is stopped here, so the message describes the expected
  // shape.
  NEMRAK_CHECK(!spec.is_null(), ValueError,
               "{}: the file is empty; a label space is a mapping with 'categories' and 'tags'",
               path);
  try {
    return data::Taxonomy(spec, ignore_unknown);
  } catch (const Error& e) {
    utils::raise<ValueError>("{}: {}", path, e.what());
  }
}

void check_writable_folder(const std::string& dir, const std::string& argument) {
  // The folder, or the nearest existing folder it would be created in.
  fs::path at = fs::absolute(dir.empty() ? "." : dir);
  std::error_code ec;
  // Climbs toward the root until a path exists; the comparison with the parent stops at the root,
  // whose parent is itself.
  while (!fs::exists(at, ec) && at.has_parent_path() && at != at.parent_path()) {
    at = at.parent_path();
  }
  NEMRAK_CHECK(fs::is_directory(at, ec), OSError, "{}: {} is not a folder", argument, at.string());
  // Creating an entry needs both write and search permission on the folder.
  NEMRAK_CHECK(access(at.c_str(), W_OK | X_OK) == 0, OSError, "{}: {} is not writable", argument,
               at.string());
}

}  // namespace nemrak::app
