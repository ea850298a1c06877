// Signs catalogue bytes with the test key's private half, as the publisher
// signs the shipped catalogue: Base64 of the Ed25519 signature.
#pragma once

#include <string>
#include <string_view>

namespace corvane::service::testing {

std::string signWithTestKey(std::string_view bytes);

// The Base64 public half of the test key.
std::string testPublicKey();

}  // namespace corvane::service::testing
