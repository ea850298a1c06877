// The resolver files that send the VM-name zones "tarn" and "corvane" to the
// service's DNS responder on 127.0.0.1 port 5380. The helper marks its files
// and never overwrites or removes one that someone else wrote.
#pragma once

#include <string>
#include <string_view>

namespace corvane::adminhelper {

// The four lines of one zone's file.
std::string resolverFileText(std::string_view zone);

// Writes both files (the folder 0755 when missing, each file 0644), leaving
// foreign files alone; throws the file operation's error.
void installResolverFiles();
// Deletes the helper's own files; the folder stays.
void removeResolverFiles();

}  // namespace corvane::adminhelper
