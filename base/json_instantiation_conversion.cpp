// The tree's conversion to its kind, compiled out of line for GCC.
//
// Every other source sees json_instantiation.h, which declares the tree's
// members instantiated in base/, and so compiles no copy of this one: GCC 12
// takes the explicit instantiation of `operator value_t()` for ambiguous
// with the converting template `operator ValueType()`, so that list cannot
// name it. An optimised build inlines the conversion wherever it is used; an
// unoptimised one calls it. This source is compiled without the precompiled
// header and outside the unity groups, so the declarations are not seen and
// taking the conversion's address makes GCC emit it here. Under clang the
// list names it and this source is empty.
#if !defined(__clang__)
#include <nlohmann/json.hpp>

namespace {

[[gnu::used]] constexpr auto kTreeKindConversion = &nlohmann::json::operator nlohmann::json::value_t;

}  // namespace
#endif
