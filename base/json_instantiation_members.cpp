// The JSON tree's lookups, iteration, changes, swaps and comparisons,
// instantiated once (see json_instantiation.cpp).
#include "base/json_instantiation.h"

#include <cstddef>
#include <string>

namespace nlohmann {

// J names types only: the name each instantiation declares is qualified with
// basic_json<> itself, since a qualifier that is a typedef is not standard
// C++ there (clang warns under -Wpedantic).
using J = basic_json<>;

// An explicit instantiation has to repeat the member's return type, parameters and constness as
// the class declares them. A line that matches no declaration does not compile, so a change of
// signature in the library shows up in this list.
template J::const_reference basic_json<>::back() const;
template J::size_type basic_json<>::erase(const J::object_t::key_type&);
template void basic_json<>::erase(const J::size_type);
// On a value that is not an object these lookups do not throw: find gives end(), count gives 0 and
// contains gives false. Keys are unique, so count is 0 or 1 on an object too.
template J::iterator basic_json<>::find(const J::object_t::key_type&);
template J::const_iterator basic_json<>::find(const J::object_t::key_type&) const;
template J::size_type basic_json<>::count(const J::object_t::key_type&) const;
template bool basic_json<>::contains(const J::object_t::key_type&) const;
template J::iterator basic_json<>::begin() noexcept;
template J::const_iterator basic_json<>::begin() const noexcept;
template J::const_iterator basic_json<>::cbegin() const noexcept;
template J::iterator basic_json<>::end() noexcept;
template J::const_iterator basic_json<>::end() const noexcept;
template J::const_iterator basic_json<>::cend() const noexcept;
template J::reverse_iterator basic_json<>::rbegin() noexcept;
template J::const_reverse_iterator basic_json<>::rbegin() const noexcept;
template J::reverse_iterator basic_json<>::rend() noexcept;
template J::const_reverse_iterator basic_json<>::rend() const noexcept;
template J::const_reverse_iterator basic_json<>::crbegin() const noexcept;
template J::const_reverse_iterator basic_json<>::crend() const noexcept;
// iterator_wrapper is a static member, though an explicit instantiation does not repeat the word
// static. It is the library's older spelling of items().
template nlohmann::detail::iteration_proxy<J::iterator> basic_json<>::iterator_wrapper(J::reference) noexcept;
template nlohmann::detail::iteration_proxy<J::const_iterator> basic_json<>::iterator_wrapper(J::const_reference) noexcept;
template nlohmann::detail::iteration_proxy<J::iterator> basic_json<>::items() noexcept;
template nlohmann::detail::iteration_proxy<J::const_iterator> basic_json<>::items() const noexcept;
// Null has size 0 and counts as empty. Any other scalar has size 1, an empty string included, so
// empty() does not tell whether a string has text.
template bool basic_json<>::empty() const noexcept;
template J::size_type basic_json<>::size() const noexcept;
template J::size_type basic_json<>::max_size() const noexcept;
template void basic_json<>::clear() noexcept;
// Pushing onto null first turns it into an array, or into an object for the overload that takes a
// key and value pair.
template void basic_json<>::push_back(J&&);
template J::reference basic_json<>::operator+=(J&&);
template void basic_json<>::push_back(const J&);
template J::reference basic_json<>::operator+=(const J&);
template void basic_json<>::push_back(const J::object_t::value_type&);
template J::reference basic_json<>::operator+=(const J::object_t::value_type&);
// A two-element list that starts with a string is ambiguous, and the target settles it: {"a", 1}
// pushed onto an object adds the member a, while pushed onto an array it appends the array ["a",
// 1].
template void basic_json<>::push_back(J::initializer_list_t);
template J::reference basic_json<>::operator+=(J::initializer_list_t);
template J::iterator basic_json<>::insert(J::const_iterator, const J&);
template J::iterator basic_json<>::insert(J::const_iterator, J&&);
template J::iterator basic_json<>::insert(J::const_iterator, J::size_type, const J&);
template J::iterator basic_json<>::insert(J::const_iterator, J::const_iterator, J::const_iterator);
template J::iterator basic_json<>::insert(J::const_iterator, J::initializer_list_t);
// This form inserts a range of object members and leaves keys already present as they are, whereas
// update overwrites them.
template void basic_json<>::insert(J::const_iterator, J::const_iterator);
// The flag asks for nested objects to be merged. Updating {"a":{"x":1}} with {"a":{"y":2}} leaves
// only y under a when it is false, and both x and y when it is true.
template void basic_json<>::update(J::const_reference, bool);
template void basic_json<>::update(J::const_iterator, J::const_iterator, bool);
// An exception specification may be left out of an explicit instantiation, but one that is given
// must agree with the class's own.
template void basic_json<>::swap(J::reference)
    noexcept(std::is_nothrow_move_constructible<J::value_t>::value &&
             std::is_nothrow_move_assignable<J::value_t>::value &&
             std::is_nothrow_move_constructible<J::json_value>::value &&
             std::is_nothrow_move_assignable<J::json_value>::value);
// The swaps with a bare container throw a type error unless the value already holds that kind.
template void basic_json<>::swap(J::array_t&);
template void basic_json<>::swap(J::object_t&);
template void basic_json<>::swap(J::string_t&);
template void basic_json<>::swap(J::binary_t&);
template void basic_json<>::swap(J::binary_t::container_type&);
template bool basic_json<>::compares_unordered(J::const_reference, J::const_reference, bool) noexcept;
template bool basic_json<>::compares_unordered(J::const_reference, bool) const noexcept;
template bool basic_json<>::operator==(J::const_reference) const noexcept;
template bool basic_json<>::operator!=(J::const_reference) const noexcept;
// The order is partial because a NaN has no order against another number, itself included.
template std::partial_ordering basic_json<>::operator<=>(J::const_reference) const noexcept;
template const char* basic_json<>::type_name() const noexcept;

}  // namespace nlohmann
