// The bearer token the host and the guest agent share, kept in the bundle as
// .secrets/token.txt and handed to the guest through the read-only secrets
// share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::runtime {

// 32 characters of "0123456789abcdef", drawn without bias from the system's
// secure random source.
std::string makeAgentToken();

// The token in `<bundle>/.secrets/token.txt` with surrounding white space
// trimmed; when there is none (or it is empty), a fresh token written there.
// The folder is made with mode 0700 and the file replaced atomically with
// mode 0600, without a line end, so no other user ever reads it and the
// guest never sees half a token. Throws when the token can't be written,
// or what is there is refused as readAgentToken refuses it:
// a token the guest can't read would only fail every agent call later.
std::string loadOrCreateAgentToken(const std::filesystem::path& bundle);

// The token in `<bundle>/.secrets/token.txt`, trimmed; none when the file is
// missing, unreadable or blank. The guest sees that folder, so a link is never
// followed: throws platform::FileError when the folder or the file is a link,
// or the file isn't a plain file of this user's own.
std::optional<std::string> readAgentToken(const std::filesystem::path& bundle);

// Writes the token as loadOrCreateAgentToken does (folder 0700, file 0600,
// atomically). False when it couldn't: a start goes on without it.
bool writeAgentToken(const std::filesystem::path& bundle, const std::string& token);

}  // namespace corvane::runtime
