// How GoogleTest shows a JSON tree in a failure message: its compact text.
// Left to itself, GoogleTest takes a tree for a container and expands its
// element printers, and weighs every one of its PrintTo overloads against
// the tree's conversion operators, in every test source that compares
// trees: more compile time than the tests themselves. The test precompiled
// headers carry this, so every test source prints trees alike.
#pragma once

#include <ostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace testing::internal {

template <>
class UniversalPrinter<nlohmann::basic_json<>> {
public:
    static void Print(const nlohmann::basic_json<>& json, std::ostream* os) { *os << json.dump(); }
};

}  // namespace testing::internal
