// The catalogue reader behind its signature: every input is signed with the
// test key's private half before it is checked, so that mutations of the
// catalogue reach the reader instead of stopping at the signature. A
// catalogue that verifies writes and reads back to itself, and every id
// stored in lower case finds its own entry among the entries of its kind;
// the same bytes with a signature of other bytes never verify.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json_coding.h"
#include "service/images/catalogue.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane;
using namespace corvane::service;

using corvane::fuzzing::fail;

// The test key of this folder's testdata, named by the build: the source's
// own name may be relative to a folder the target doesn't run in.
EVP_PKEY* testKey() {
    static EVP_PKEY* key = [] {
        FILE* file = std::fopen(CORVANE_IMAGES_TESTDATA "/catalog-test-key.pem", "re");
        if (!file) fail("The catalogue test key is missing.");
        EVP_PKEY* loaded = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        if (!loaded) fail("The catalogue test key doesn't read.");
        catalogue_testing::setPublicKeyOverride("WdfWjKznGviD1+pfqKc+jVXLDQ7+VjcfOyxWPBOKQ98=");
        return loaded;
    }();
    return key;
}

std::string sign(std::string_view bytes) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    const bool signedOK = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, testKey()) == 1 &&
                          EVP_DigestSign(context, signature, &length,
                                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!signedOK) fail("Signing with the catalogue test key failed.");
    return base64Encode(std::string_view(reinterpret_cast<const char*>(signature), length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string signature = sign(bytes);
    const auto catalogue = verifiedCatalog(bytes, signature + "\n");
    if (!catalogue) return 0;
    if (verifiedCatalog(std::string(bytes) + " ", signature)) fail("A signature verified other bytes than it signed.");
    const std::string written = encodeJSON(*catalogue);
    const auto reread = decodeJSON<CloudImageCatalog>(written);
    if (encodeJSON(reread) != written) fail("A verified catalogue changed in a round trip.");
    for (const auto& entry : catalogue->images) {
        std::string lowered = entry.id;
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lowered != entry.id) continue;
        const auto found = findCatalogEntry(entry.id, *catalogue, entry.os && *entry.os == "macos");
        if (!found || found->id != entry.id) fail("A catalogue entry isn't found by its own id.");
    }
    return 0;
}
