// Turning a stopped VM into a template and a template back into a VM. The
// flag in config.json is what counts; the bundle then moves between its
// location's folder and that folder's "Templates" subfolder, and a move
// that fails leaves the bundle working where it is (the service moves
// templates into place again at its next start).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/payloads/vm_payloads.h"

namespace corvane::service {

struct LibraryContext;

// setIsTemplate: state "templated" or "untemplated", the bundle's path
// after the move. Refuses a linked clone of non-templates, a running VM, a
// template whose current disk linked clones read, and a VM with a
// suspended session.
VMMutationPayload handleSetIsTemplate(const LibraryContext& context, const std::string& vmID, bool value);

// Moves the bundle into its location's "Templates" folder (a template) or
// the location's folder (a VM) under a free name; answers where it lies
// afterwards. A bundle in no location, or already in place, stays; a failed
// move is logged and the bundle stays.
std::filesystem::path moveTemplateBundle(const LibraryContext& context, const std::filesystem::path& bundle,
                                         bool isTemplate);

// ""A", "B", "C" and 2 more were" (at most three names, then the count of
// the others) for the refusals that list the VMs reading a disk; "was"
// for exactly one.
std::string readerNamesPhrase(const std::vector<std::string>& names);

}  // namespace corvane::service
