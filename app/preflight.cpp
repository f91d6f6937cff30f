#include "preflight.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "nemrak/infer/runner.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/yaml.hpp"

namespace nemrak::app {

c10::Device device_argument(const std::string& text) {
  try {
    return infer::choose_device(text);
  } catch (const ValueError& e) {
    utils::raise<ValueError>("--device: {}", e.what());
  }
}

data::Taxonomy read_taxonomy(const std::string& path, bool ignore_unknown) {
  const utils::json spec = utils::load_yaml(path);  // its errors name the file
  NEMRAK_CHECK(!spec.is_null(), ValueError,
               "{}: the file is empty; a label space is a mapping with 'categories' and 'tags'",
               path);
  try {
    return data::Taxonomy(spec, ignore_unknown);
  } catch (const Error& e) {
    utils::raise<ValueError>("{}: {}", path, e.what());
  }
}

void writable_folder(const std::string& dir, const std::string& what) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) utils::raise<OSError>("{} {}: {}", what, dir, ec.message());
  NEMRAK_CHECK(std::filesystem::is_directory(dir, ec), OSError, "{} {}: not a folder", what, dir);
  NEMRAK_CHECK(access(dir.c_str(), W_OK) == 0, OSError, "{} {}: the folder is not writable", what,
               dir);
}

}  // namespace nemrak::app
