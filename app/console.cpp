/*
 * Keeps the console to the program's own lines: quiet_libraries lowers glog and OpenCV logging to
 * errors, and error_text reduces any exception to one line. c10 errors lose their backtrace,
 * OpenCV errors keep only their err text, an UnknownLabelError's closing advice is rewritten, and
 * line breaks are flattened to blanks.
 */
#include "console.hpp"

#include <c10/util/Exception.h>
#include <glog/logging.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <string_view>

#include "nemrak/data/taxonomy.hpp"

namespace nemrak::app {

void quiet_libraries() {
  FLAGS_logtostderr = true;  // no log files
  FLAGS_minloglevel = google::GLOG_ERROR;
  google::InitGoogleLogging("nemrak");
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
}

std::string error_text(const std::exception& e) {
  std::string text;
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) {
    text = c10_error->what_without_backtrace();
  } else if (const auto* cv_error = dynamic_cast<const cv::Exception*>(&e)) {
    text = "OpenCV: " + cv_error->err;
  } else {
    text = e.what();
  }
  if (dynamic_cast<const data::UnknownLabelError*>(&e) != nullptr) {
    // No command takes that setting; `data check` lists every unknown label at once.
    constexpr std::string_view pass = ", or pass ignore_unknown";
    // The advice is replaced only when it ends the text exactly, so the same words elsewhere in a
    // message stay.
    if (const auto at = text.rfind(pass);
        at != std::string::npos && at + pass.size() == text.size()) {
      text.replace(at, pass.size(),
                   " (`nemrak data check DATA_YAML TAXONOMY_YAML` lists every label it does "
                   "not know)");
    }
  }
  // One line: inner line breaks become blanks, trailing ones go.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace nemrak::app
