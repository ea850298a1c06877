/*
 * Ties a user's consent to the exact agreement file. Loading yields the text and its digest
 * together; the gate model holds both and unlocks agreement once the end has been reached;
 * recordAcceptance then takes the shown digest, compares it with the file and stores it. On later
 * checks needsAcceptance compares that stored record with the file again.
 */
#include "app/shell/eula_agreement.h"

#include <array>

#include <openssl/sha.h>

#include "app/foundation/app_bundle.h"
#include "base/utf8.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"

namespace corvane::app::EULAView {

std::string agreementDigest(std::string_view bytes)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    // The high four bits come first, so the byte 0xba becomes "ba", and small bytes keep their
    // leading zero.
    for (const unsigned char byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

std::optional<std::filesystem::path> agreementFile()
{
    const auto bundle = mainBundlePath();
    if (!bundle) return std::nullopt;
    return *bundle / "Contents" / "Resources" / "EULA.txt";
}

std::optional<LoadedAgreement> loadAgreement(const std::optional<std::filesystem::path>& file)
{
    if (!file) return std::nullopt;
    const auto bytes = platform::tryReadFile(*file);
    if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
    return LoadedAgreement{*bytes, agreementDigest(*bytes)};
}

bool needsAcceptance(platform::UserDefaults& defaults, const std::optional<std::filesystem::path>& file)
{
    // An agreement that cannot be loaded keeps the gate up even if an acceptance was stored
    // earlier.
    const auto agreement = loadAgreement(file);
    if (!agreement) return true;
    if (defaults.stringForKey(kEULAAcceptedVersionKey) != kEULACurrentVersion) return true;
    return defaults.stringForKey(kEULAAcceptedHashKey) != agreement->hash;
}

bool recordAcceptance(platform::UserDefaults& defaults, std::string_view shownDigest,
                      const std::optional<std::filesystem::path>& file)
{
    // The file is read again, so if it changed after being shown, the digests differ and nothing
    // is stored.
    const auto agreement = loadAgreement(file);
    if (!agreement || shownDigest.empty() || shownDigest != agreement->hash) return false;
    defaults.setString(kEULAAcceptedVersionKey, kEULACurrentVersion);
    defaults.setString(kEULAAcceptedHashKey, agreement->hash);
    defaults.setDate(kEULAAcceptedAtKey, Date::now());
    return true;
}

}  // namespace corvane::app::EULAView

namespace corvane::app {

void EULAGateModel::setLoaded(std::optional<LoadedAgreement> agreement)
{
    if (!agreement) return;
    text_ = std::move(agreement->text);
    hash_ = std::move(agreement->hash);
}

bool EULAGateModel::reportGeometry(double contentHeight, double visibleBottom)
{
    // With a height of 1000 the end starts at 976. Zero height is excluded because 0 >= -24 would
    // otherwise count as reached.
    const bool reached = contentHeight > 0 && visibleBottom >= contentHeight - kEndTolerance;
    const bool changed = reached != reachedEnd_;
    reachedEnd_ = reached;
    // reachedEnd_ follows the latest report, while scrolledToEnd_ is never reset, so true is
    // returned only once per model.
    if (changed && reached && !scrolledToEnd_) {
        scrolledToEnd_ = true;
        return true;
    }
    return false;
}

EULAGateModel::Phase EULAGateModel::phase() const
{
    if (!text_) return Phase::unavailable;
    return scrolledToEnd_ ? Phase::ready : Phase::reading;
}

}  // namespace corvane::app
