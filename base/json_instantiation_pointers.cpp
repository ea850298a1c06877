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

// J names types only: the name each instantiation declares is qualified with
// basic_json<> itself, since a qualifier that is a typedef is not standard
// C++ there (clang warns under -Wpedantic).
using J = basic_json<>;

template bool basic_json<>::contains(const J::json_pointer&) const;
template J::reference basic_json<>::operator[](const J::json_pointer&);
template J::const_reference basic_json<>::operator[](const J::json_pointer&) const;
template J::reference basic_json<>::at(const J::json_pointer&);
template J::const_reference basic_json<>::at(const J::json_pointer&) const;
template J basic_json<>::flatten() const;
template J basic_json<>::unflatten() const;
template void basic_json<>::patch_inplace(const J&);
template J basic_json<>::patch(const J&) const;
template J basic_json<>::diff(const J&, const J&, const std::string&);
template void basic_json<>::merge_patch(const J&);

}  // namespace nlohmann
