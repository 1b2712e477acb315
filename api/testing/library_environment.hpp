// Ends the client library's service once, after every test of the program:
// the library's logger lives until kel_uninitialize_api, as in a program.
// The registration is an inline variable, so a program registers it once
// however many of its files include this header.
#pragma once

#include "api/kel_api.h"

#include <gtest/gtest.h>

namespace kel::testing {

class library_environment : public ::testing::Environment {
public:
    void TearDown() override { EXPECT_EQ(kel_uninitialize_api(), 0); }
};

inline const ::testing::Environment* const library_teardown =
    ::testing::AddGlobalTestEnvironment(new library_environment);

}  // namespace kel::testing
