/*
 * Signs bytes with a private key read from a PEM file in the test data and gives out the matching
 * public key, both as Base64. Each call loads the key afresh and frees it, so nothing is kept
 * between calls.
 */
#include "service/images/testing/catalogue_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

#include "base/bytes.h"

namespace corvane::service::testing {

namespace {

// The caller owns the returned key and must free it with EVP_PKEY_free.
EVP_PKEY* loadTestKey() {
    FILE* file = std::fopen(CORVANE_IMAGES_TESTDATA "/catalog-test-key.pem", "re");
    if (!file) throw std::runtime_error("the catalogue test key is missing");
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key) throw std::runtime_error("the catalogue test key doesn't read");
    return key;
}

}  // namespace

std::string signWithTestKey(std::string_view bytes) {
    EVP_PKEY* key = loadTestKey();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 takes no separate digest, hence the null type, and signs the whole message in one
    // call; OpenSSL offers no update steps for it.
    const bool signedOK = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                          EVP_DigestSign(context, signature, &length,
                                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    // Thrown only after both OpenSSL objects are freed, so a failure leaks neither.
    if (!signedOK) throw std::runtime_error("signing with the catalogue test key failed");
    return base64Encode(std::string_view(reinterpret_cast<const char*>(signature), length));
}

std::string testPublicKey() {
    EVP_PKEY* key = loadTestKey();
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &length);
    EVP_PKEY_free(key);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(raw), length));
}

}  // namespace corvane::service::testing
