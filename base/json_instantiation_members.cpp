// The JSON tree's lookups, iteration, changes, swaps and comparisons,
// instantiated once (see json_instantiation.cpp).
#include "base/json_instantiation.h"

#include <cstddef>
#include <string>

namespace nlohmann {

using J = basic_json<>;

template J::const_reference J::back() const;
template J::size_type J::erase(const J::object_t::key_type&);
template void J::erase(const J::size_type);
template J::iterator J::find(const J::object_t::key_type&);
template J::const_iterator J::find(const J::object_t::key_type&) const;
template J::size_type J::count(const J::object_t::key_type&) const;
template bool J::contains(const J::object_t::key_type&) const;
template J::iterator J::begin() noexcept;
template J::const_iterator J::begin() const noexcept;
template J::const_iterator J::cbegin() const noexcept;
template J::iterator J::end() noexcept;
template J::const_iterator J::end() const noexcept;
template J::const_iterator J::cend() const noexcept;
template J::reverse_iterator J::rbegin() noexcept;
template J::const_reverse_iterator J::rbegin() const noexcept;
template J::reverse_iterator J::rend() noexcept;
template J::const_reverse_iterator J::rend() const noexcept;
template J::const_reverse_iterator J::crbegin() const noexcept;
template J::const_reverse_iterator J::crend() const noexcept;
template nlohmann::detail::iteration_proxy<J::iterator> J::iterator_wrapper(J::reference) noexcept;
template nlohmann::detail::iteration_proxy<J::const_iterator> J::iterator_wrapper(J::const_reference) noexcept;
template nlohmann::detail::iteration_proxy<J::iterator> J::items() noexcept;
template nlohmann::detail::iteration_proxy<J::const_iterator> J::items() const noexcept;
template bool J::empty() const noexcept;
template J::size_type J::size() const noexcept;
template J::size_type J::max_size() const noexcept;
template void J::clear() noexcept;
template void J::push_back(J&&);
template J::reference J::operator+=(J&&);
template void J::push_back(const J&);
template J::reference J::operator+=(const J&);
template void J::push_back(const J::object_t::value_type&);
template J::reference J::operator+=(const J::object_t::value_type&);
template void J::push_back(J::initializer_list_t);
template J::reference J::operator+=(J::initializer_list_t);
template J::iterator J::insert(J::const_iterator, const J&);
template J::iterator J::insert(J::const_iterator, J&&);
template J::iterator J::insert(J::const_iterator, J::size_type, const J&);
template J::iterator J::insert(J::const_iterator, J::const_iterator, J::const_iterator);
template J::iterator J::insert(J::const_iterator, J::initializer_list_t);
template void J::insert(J::const_iterator, J::const_iterator);
template void J::update(J::const_reference, bool);
template void J::update(J::const_iterator, J::const_iterator, bool);
template void J::swap(J::reference)
    noexcept(std::is_nothrow_move_constructible<J::value_t>::value &&
             std::is_nothrow_move_assignable<J::value_t>::value &&
             std::is_nothrow_move_constructible<J::json_value>::value &&
             std::is_nothrow_move_assignable<J::json_value>::value);
template void J::swap(J::array_t&);
template void J::swap(J::object_t&);
template void J::swap(J::string_t&);
template void J::swap(J::binary_t&);
template void J::swap(J::binary_t::container_type&);
template bool J::compares_unordered(J::const_reference, J::const_reference, bool) noexcept;
template bool J::compares_unordered(J::const_reference, bool) const noexcept;
template bool J::operator==(J::const_reference) const noexcept;
template bool J::operator!=(J::const_reference) const noexcept;
template std::partial_ordering J::operator<=>(J::const_reference) const noexcept;
template const char* J::type_name() const noexcept;

}  // namespace nlohmann
