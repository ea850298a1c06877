// Turns the selector of a request (an id, a name, an id prefix or part of a
// name) into the one VM the request works on, or into the error the user
// reads. Requests that change a VM are held to a stricter rule: they may not
// act on a VM that the selector names only by part of its name.
//
// The items come from a fresh library scan, so they are in name order and
// hold no duplicate ids. Everything here is a pure function of its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/library_item.h"
#include "service/core/library_scan.h"

namespace corvane::service {

// "Name a VM or template: an empty name matches nothing."
inline constexpr const char* kEmptySelectorText = "Name a VM or template: an empty name matches nothing.";

// The item the selector finds, whatever kind of match found it. Throws
// ServiceError: `usage` with ambiguousSelectorMessage when several match,
// `notFound` "No VM or template matches "<selector>"." when none does,
// `usage` kEmptySelectorText for a selector of nothing but white space.
VMItem resolveVM(std::string_view selector, const std::vector<VMItem>& items);
LibraryItem resolveVM(std::string_view selector, const std::vector<LibraryItem>& items);

// The refusal of a VM-changing request, or none when the selector may be
// used for a change: kEmptySelectorText for an empty selector, the
// partial-name refusal when only part of a name matched. An ambiguous
// selector or one that matches nothing passes here and is reported by
// resolveVM.
std::optional<std::string> checkMutatingSelector(std::string_view selector, const std::vector<VMItem>& items);
std::optional<std::string> checkMutatingSelector(std::string_view selector,
                                                 const std::vector<LibraryItem>& items);

// "\"<selector>\" matches <n>; use an id:" and then one line per candidate,
// the first five only: two spaces, the first 8 characters of the id in
// lower case, two spaces, the name, " (template)" or " (VM)". Lines are
// joined by "\n", with none at the end.
std::string ambiguousSelectorMessage(std::string_view selector, const std::vector<VMItem>& candidates);
std::string ambiguousSelectorMessage(std::string_view selector, const std::vector<LibraryItem>& candidates);

}  // namespace corvane::service
