// Text rules of the creation forms: the two kinds of trimming the forms use,
// line splitting, and the name order of the file browser for lists of
// templates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

// Without Unicode space separators and tabs at either end (line breaks
// stay).
std::string trimSpaces(std::string_view text);
// Without white space and line breaks at either end.
std::string trimWhitespaceAndNewlines(std::string_view text);
// The pieces between line breaks (LF, VT, FF, CR, NEL, LS, PS; CR LF counts
// once); empty pieces dropped.
std::vector<std::string> splitLines(std::string_view text);
// At U+0020 into at most three pieces (two splits), runs of spaces counting
// as one and no empty piece; the third keeps the rest of the line.
std::vector<std::string> splitKeyFields(std::string_view line);
// The first `count` characters (code points) of the text.
std::string prefixCharacters(std::string_view text, std::size_t count);
// The last `count` characters (code points) of the text.
std::string suffixCharacters(std::string_view text, std::size_t count);
// The order of names in the file browser: runs of digits by their value,
// letter case ignored, then the plain byte order to break ties.
bool finderOrderLess(std::string_view a, std::string_view b);

}  // namespace corvane::app
