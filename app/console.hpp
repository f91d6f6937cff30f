#pragma once
// What the program prints besides its own lines: the libraries' own logging
// is silenced, and every failure becomes one line.
#include <exception>
#include <string>

namespace nemrak::app {

// Silences what the user cannot act on: glog below errors (c10's warnings
// such as "scatter_reduce() is in beta", the "Logging before
// InitGoogleLogging()" notice) and OpenCV's warnings (imread of a missing
// file); our own error line says what failed.
void quiet_libraries();

// The text of the "nemrak: error: ..." line for an error: one line, without
// c10's stack trace or OpenCV's source location; an unknown label's advice
// points at what the command line offers.
std::string error_text(const std::exception& e);

}  // namespace nemrak::app
