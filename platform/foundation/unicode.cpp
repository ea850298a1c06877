/*
 * Converts UTF-8 to ICU's UTF-16 strings, lets ICU do the Unicode work, and converts the result
 * back. The three grapheme functions share one boundary walk and differ in what their visitor
 * does, while trimming works on decoded code points. Ill-formed input doesn't fail: it turns into
 * U+FFFD wherever text is converted. Where ICU can't supply its data for graphemes, normalization
 * or collation, the functions fall back to a simpler result instead of reporting an error.
 */
#include "platform/foundation/unicode.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/coll.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace corvane::platform {

namespace {

icu::UnicodeString toICU(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string fromICU(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Walks grapheme boundaries, calling `visit(begin, end)` in UTF-16 units of
// `text`; stops early when it returns false.
template <class Visit>
void forEachGrapheme(const icu::UnicodeString& text, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator) {
        // Without break data, fall back to code points rather than fail.
        int32_t i = 0;
        while (i < text.length()) {
            // moveIndex32 steps over a surrogate pair as one, so the fallback never splits a code
            // point.
            const int32_t next = text.moveIndex32(i, 1);
            if (!visit(i, next)) return;
            i = next;
        }
        return;
    }
    iterator->setText(text);
    // The first boundary is 0. For empty text the next one is already DONE, so nothing is visited.
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        if (!visit(start, end)) return;
        start = end;
    }
}

}  // namespace

std::vector<std::string> graphemeClusters(std::string_view text) {
    const icu::UnicodeString u = toICU(text);
    std::vector<std::string> clusters;
    forEachGrapheme(u, [&](int32_t b, int32_t e) {
        // The temporary substring may share the buffer of `u`, so it is converted at once, while
        // `u` is alive.
        clusters.push_back(fromICU(u.tempSubStringBetween(b, e)));
        return true;
    });
    return clusters;
}

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    forEachGrapheme(toICU(text), [&](int32_t, int32_t) {
        ++count;
        return true;
    });
    return count;
}

std::string prefixGraphemes(std::string_view text, std::size_t count) {
    const icu::UnicodeString u = toICU(text);
    std::size_t seen = 0;
    int32_t cut = u.length();
    forEachGrapheme(u, [&](int32_t b, int32_t) {
        // The cut falls at the start of the first cluster beyond the limit. For "abc" and 2,
        // `seen` is 2 when "c" is visited, so cut becomes 2 and "ab" is returned; a count of 0
        // cuts at 0.
        if (seen == count) {
            cut = b;
            return false;
        }
        ++seen;
        return true;
    });
    if (cut == u.length() && seen <= count) {
        // Nothing to cut; keep the caller's bytes exactly.
        return std::string(text);
    }
    return fromICU(u.tempSubStringBetween(0, cut));
}

std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> points;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT advances `i` itself, also past ill-formed bytes, where it sets `c` negative. The
        // bytes 41 FF 42 give U+0041, U+FFFD, U+0042.
        U8_NEXT(bytes, i, length, c);
        points.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return points;
}

std::string utf8FromCodePoint(char32_t codePoint) {
    return fromICU(icu::UnicodeString(static_cast<UChar32>(codePoint)));
}

// The macro turns a character's category into a single bit, so one mask tests a whole group: the
// number mask also takes in "½" and Roman numeral characters, not just digits.
bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool isMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool isNumber(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool isWhitespaceOrNewline(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString u = toICU(text);
    // The root locale keeps the result the same for every user; under a Turkish locale "I" would
    // become a dotless "ı".
    u.toLower(icu::Locale::getRoot());
    return fromICU(u);
}

std::string caseFolded(std::string_view text) {
    icu::UnicodeString u = toICU(text);
    // Folding goes further than lower-casing: "ß" becomes "ss", so "Straße" and "STRASSE" fold to
    // the same text.
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return fromICU(u);
}

std::string nfcNormalized(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Without normalization data the text comes back as given, so equivalent spellings may then
    // differ in bytes.
    if (U_FAILURE(status) || !nfc) return std::string(text);
    const icu::UnicodeString composed = nfc->normalize(toICU(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return fromICU(composed);
}

std::string trimmedWhitespace(std::string_view text) {
    const std::vector<char32_t> points = codePoints(text);
    std::size_t begin = 0, end = points.size();
    while (begin < end && isWhitespaceOrNewline(points[begin])) ++begin;
    while (end > begin && isWhitespaceOrNewline(points[end - 1])) --end;
    // Text with nothing to trim keeps its exact bytes; otherwise it is rebuilt from code points.
    // For " ab" and a new line, begin is 1 and end is 3. All-white text leaves begin equal to end
    // and gives an empty string.
    if (begin == 0 && end == points.size()) return std::string(text);
    std::string out;
    for (std::size_t i = begin; i < end; ++i) out += utf8FromCodePoint(points[i]);
    return out;
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    // One collator per thread: ICU's collators are not safe to share.
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C and POSIX locales' tailoring orders every capital before every
        // small letter; a user without a language of their own gets English.
        icu::Locale locale = icu::Locale::getDefault();
        // ICU's name for the C locale, en_US_POSIX, does carry a language, so the variant has to
        // be checked as well.
        if (std::string_view(locale.getLanguage()).empty() || std::string_view(locale.getVariant()) == "POSIX")
            locale = icu::Locale("en", "US");
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        // Secondary strength ignores case but not accents: "a" equals "A" and differs from "á". A
        // failed creation leaves the pointer null for the rest of the thread's life, because the
        // initializer runs once per thread.
        if (U_FAILURE(status)) made.reset();
        else made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    // The fallback compares bytes and so does tell case apart: "B" sorts before "a".
    if (!collator) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator->compareUTF8(
        icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
        icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
}

}  // namespace corvane::platform
