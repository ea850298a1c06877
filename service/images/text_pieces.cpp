/*
 * Splits in one pass into views of the caller's text, which must outlive them.
 */
#include "service/images/text_pieces.h"

namespace corvane::service {

std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // With ',' the text "a,,b," gives "a" and "b"; an empty text gives no pieces.
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

}  // namespace corvane::service
