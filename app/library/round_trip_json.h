// The three-way merge of a draft against its base and the latest copy,
// by top-level JSON key.
#pragma once

#include <optional>

namespace corvane::app {

// The three-way merge by top-level JSON key: a key the draft changed from
// base takes the draft's value (or goes, when the draft has none), every
// other key and "id" come from latest. None when a value doesn't code.
template <class T>
std::optional<T> roundTripJSON(const T& draft, const T& base, const T& latest);
// Instantiated for CustomNetworkConfig and VMConfig.

}  // namespace corvane::app
