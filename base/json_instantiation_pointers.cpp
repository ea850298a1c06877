// The JSON tree's JSON Pointer and JSON Patch members (flatten, patch, diff,
// merge_patch), instantiated once (see json_instantiation.cpp). Nothing
// here calls them yet, but the header's instantiation declaration covers
// the whole class, so a source that does finds them here. The patch
// members are most of this source's time; they are one function each and
// cannot be split further.
#include "base/json_instantiation.h"

#include <cstddef>
#include <string>

namespace nlohmann {

using J = basic_json<>;

template bool J::contains(const J::json_pointer&) const;
template J::reference J::operator[](const J::json_pointer&);
template J::const_reference J::operator[](const J::json_pointer&) const;
template J::reference J::at(const J::json_pointer&);
template J::const_reference J::at(const J::json_pointer&) const;
template J J::flatten() const;
template J J::unflatten() const;
template void J::patch_inplace(const J&);
template J J::patch(const J&) const;
template J J::diff(const J&, const J&, const std::string&);
template void J::merge_patch(const J&);

}  // namespace nlohmann
