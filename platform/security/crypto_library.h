// libcrypto, loaded the first time a digest or a signature check needs it
// rather than when the program starts: it is the largest library most of
// our programs would map (some 17,000 relocations of its own and 4,000
// symbols the loader looks up before main), and a runner that starts a VM
// makes no digest at all. Only this folder's digests and code hashes call it.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvane::security::detail {

// The entry points we use, typed as OpenSSL's headers declare them.
struct CryptoLibrary {
    decltype(&::EVP_MD_CTX_new) newContext;
    decltype(&::EVP_MD_CTX_free) freeContext;
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_sha512) sha512;
    decltype(&::EVP_sha1) sha1;
    decltype(&::EVP_DigestInit_ex) digestInit;
    decltype(&::EVP_DigestUpdate) digestUpdate;
    decltype(&::EVP_DigestFinal_ex) digestFinal;
    decltype(&::EVP_PKEY_new_raw_public_key) newRawPublicKey;
    decltype(&::EVP_PKEY_free) freeKey;
    decltype(&::EVP_DigestVerifyInit) verifyInit;
    decltype(&::EVP_DigestVerify) verify;
    decltype(&::OPENSSL_thread_stop) threadStop;
};

// Loads the library on first use (once per process, whichever thread asks).
// Throws a platform Error when it can't be loaded.
const CryptoLibrary& cryptoLibrary();

// The library when it is already loaded; null before any use.
const CryptoLibrary* loadedCryptoLibrary();

}  // namespace corvane::security::detail
