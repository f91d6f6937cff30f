#pragma once
// EXPECT_ERROR(statement, Kind, "message"): the statement throws nemrak::Kind
// (or a subclass) whose what() is exactly the message.
#include <string>

#include <gtest/gtest.h>

#include "nemrak/utils/errors.hpp"

#define EXPECT_ERROR(statement, Kind, message)                                      \
  do {                                                                              \
    bool nemrak_thrown_ = false;                                                    \
    try {                                                                           \
      statement;                                                                    \
    } catch (const ::nemrak::Kind& nemrak_e_) {                                     \
      nemrak_thrown_ = true;                                                        \
      EXPECT_EQ(std::string(nemrak_e_.what()), std::string(message));               \
    }                                                                               \
    EXPECT_TRUE(nemrak_thrown_) << #statement " did not throw " #Kind;              \
  } while (false)
