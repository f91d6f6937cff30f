#pragma once
// The one way tests assert an error:
//
//   EXPECT_ERROR(statement, Kind, "message")         what() is exactly the message
//   EXPECT_ERROR_STARTS(statement, Kind, "prefix")   what() begins with the prefix
//   EXPECT_ERROR_HAS(statement, Kind, "part")        what() holds the part
//
// The statement must throw nemrak::Kind (or a subclass); an exception of another type
// passes through and fails the test. NEMRAK_EXPECT_THROWN takes the error type itself,
// for code that holds it as a template parameter.
#include <string>

#include <gtest/gtest.h>

#include "nemrak/utils/errors.hpp"

namespace nemrak::test {

inline testing::AssertionResult error_text_is(const std::string& text, const std::string& want) {
  if (text == want) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "message: \"" << text << "\"\n   wanted: \"" << want << "\"";
}

inline testing::AssertionResult error_text_starts(const std::string& text,
                                                  const std::string& prefix) {
  if (text.starts_with(prefix)) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "message: \"" << text << "\"\n  does not begin with \"" << prefix << "\"";
}

inline testing::AssertionResult error_text_has(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "message: \"" << text << "\"\n  does not hold \"" << part << "\"";
}

}  // namespace nemrak::test

#define NEMRAK_EXPECT_THROWN(statement, Type, check, text)                     \
  do {                                                                         \
    bool nemrak_thrown_ = false;                                               \
    try {                                                                      \
      statement;                                                               \
    } catch (const Type& nemrak_e_) {                                          \
      nemrak_thrown_ = true;                                                   \
      EXPECT_TRUE(::nemrak::test::check(nemrak_e_.what(), std::string(text))); \
    }                                                                          \
    EXPECT_TRUE(nemrak_thrown_) << #statement " did not throw " #Type;         \
  } while (false)

#define EXPECT_ERROR(statement, Kind, message) \
  NEMRAK_EXPECT_THROWN(statement, ::nemrak::Kind, error_text_is, message)
#define EXPECT_ERROR_STARTS(statement, Kind, prefix) \
  NEMRAK_EXPECT_THROWN(statement, ::nemrak::Kind, error_text_starts, prefix)
#define EXPECT_ERROR_HAS(statement, Kind, part) \
  NEMRAK_EXPECT_THROWN(statement, ::nemrak::Kind, error_text_has, part)
