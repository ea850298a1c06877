// The one instantiation of the JSON tree's members (see json_instantiation.h),
// member by member rather than as `template class basic_json<>`, so that it
// can be dealt over several sources: the whole class in one took over 15 s
// under the sanitizers. This one has the tree's storage, its construction,
// assignment, inspection and element access; json_instantiation_members.cpp
// its lookups, iteration, changes and comparisons, and
// json_instantiation_pointers.cpp its JSON Pointer and JSON Patch members.
// Together they name every member that is not a template, as the class's
// own instantiation would: the header's instantiation declaration keeps
// every source from compiling one itself, so one missing here is a link
// error wherever it is used. Those of its writer, const iterator and
// initializer-list element are in json_instantiation_parts.cpp and its
// binary forms in json_instantiation_writers.cpp and
// json_instantiation_readers.cpp.
#include "base/json_instantiation.h"

#include <cstddef>
#include <string>

namespace nlohmann {

// J names types only: the name each instantiation declares is qualified with
// basic_json<> itself, since a qualifier that is a typedef is not standard
// C++ there (clang warns under -Wpedantic).
using J = basic_json<>;

template union basic_json<>::json_value;

template J::allocator_type basic_json<>::get_allocator();
template J basic_json<>::meta();
template void basic_json<>::assert_invariant(bool) const noexcept;
template void basic_json<>::set_parents();
template J::iterator basic_json<>::set_parents(J::iterator, J::iterator::difference_type);
template J::reference basic_json<>::set_parent(J::reference, std::size_t);
template basic_json<>::basic_json(const J::value_t);
template basic_json<>::basic_json(std::nullptr_t) noexcept;
template basic_json<>::basic_json(J::initializer_list_t, bool, J::value_t);
template J basic_json<>::binary(const J::binary_t::container_type&);
template J basic_json<>::binary(const J::binary_t::container_type&, J::binary_t::subtype_type);
template J basic_json<>::binary(J::binary_t::container_type&&);
template J basic_json<>::binary(J::binary_t::container_type&&, J::binary_t::subtype_type);
template J basic_json<>::array(J::initializer_list_t);
template J basic_json<>::object(J::initializer_list_t);
template basic_json<>::basic_json(J::size_type, const J&);
template basic_json<>::basic_json(const J&);
template basic_json<>::basic_json(J&&) noexcept;
template J& basic_json<>::operator=(J)
    noexcept(std::is_nothrow_move_constructible<J::value_t>::value &&
             std::is_nothrow_move_assignable<J::value_t>::value &&
             std::is_nothrow_move_constructible<J::json_value>::value &&
             std::is_nothrow_move_assignable<J::json_value>::value);
template basic_json<>::~basic_json() noexcept;
template J::string_t basic_json<>::dump(const int, const char, const bool, const J::error_handler_t) const;
template J::value_t basic_json<>::type() const noexcept;
template bool basic_json<>::is_primitive() const noexcept;
template bool basic_json<>::is_structured() const noexcept;
template bool basic_json<>::is_null() const noexcept;
template bool basic_json<>::is_boolean() const noexcept;
template bool basic_json<>::is_number() const noexcept;
template bool basic_json<>::is_number_integer() const noexcept;
template bool basic_json<>::is_number_unsigned() const noexcept;
template bool basic_json<>::is_number_float() const noexcept;
template bool basic_json<>::is_object() const noexcept;
template bool basic_json<>::is_array() const noexcept;
template bool basic_json<>::is_string() const noexcept;
template bool basic_json<>::is_binary() const noexcept;
template bool basic_json<>::is_discarded() const noexcept;
// GCC 12 takes this for ambiguous with the converting template `operator
// ValueType()`; under GCC json_instantiation_conversion.cpp compiles it.
#if defined(__clang__)
template basic_json<>::operator detail::value_t() const noexcept;
#endif
template J::boolean_t basic_json<>::get_impl(J::boolean_t*) const;
template J::object_t* basic_json<>::get_impl_ptr(J::object_t*) noexcept;
template const J::object_t* basic_json<>::get_impl_ptr(const J::object_t*) const noexcept;
template J::array_t* basic_json<>::get_impl_ptr(J::array_t*) noexcept;
template const J::array_t* basic_json<>::get_impl_ptr(const J::array_t*) const noexcept;
template J::string_t* basic_json<>::get_impl_ptr(J::string_t*) noexcept;
template const J::string_t* basic_json<>::get_impl_ptr(const J::string_t*) const noexcept;
template J::boolean_t* basic_json<>::get_impl_ptr(J::boolean_t*) noexcept;
template const J::boolean_t* basic_json<>::get_impl_ptr(const J::boolean_t*) const noexcept;
template J::number_integer_t* basic_json<>::get_impl_ptr(J::number_integer_t*) noexcept;
template const J::number_integer_t* basic_json<>::get_impl_ptr(const J::number_integer_t*) const noexcept;
template J::number_unsigned_t* basic_json<>::get_impl_ptr(J::number_unsigned_t*) noexcept;
template const J::number_unsigned_t* basic_json<>::get_impl_ptr(const J::number_unsigned_t*) const noexcept;
template J::number_float_t* basic_json<>::get_impl_ptr(J::number_float_t*) noexcept;
template const J::number_float_t* basic_json<>::get_impl_ptr(const J::number_float_t*) const noexcept;
template J::binary_t* basic_json<>::get_impl_ptr(J::binary_t*) noexcept;
template const J::binary_t* basic_json<>::get_impl_ptr(const J::binary_t*) const noexcept;
template J::binary_t& basic_json<>::get_binary();
template const J::binary_t& basic_json<>::get_binary() const;
template J::reference basic_json<>::at(J::size_type);
template J::const_reference basic_json<>::at(J::size_type) const;
template J::reference basic_json<>::at(const J::object_t::key_type&);
template J::const_reference basic_json<>::at(const J::object_t::key_type&) const;
template J::reference basic_json<>::operator[](J::size_type);
template J::const_reference basic_json<>::operator[](J::size_type) const;
template J::reference basic_json<>::operator[](J::object_t::key_type);
template J::const_reference basic_json<>::operator[](const J::object_t::key_type&) const;
template J::reference basic_json<>::front();
template J::const_reference basic_json<>::front() const;
template J::reference basic_json<>::back();

}  // namespace nlohmann
