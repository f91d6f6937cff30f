#pragma once
// How `nemrak predict` names each input in its drawings and exports.
#include <string>
#include <vector>

namespace nemrak::app {

// Each path relative to the deepest folder that holds all of them: the file
// name alone when they share a folder ("a.png"), the folders below the common
// one otherwise ("cam1/a.png", "cam2/a.png"), so that no two names collide.
std::vector<std::string> names_under_common_folder(const std::vector<std::string>& paths);

}  // namespace nemrak::app
