/*
 * Opens libcrypto at run time and fills a table with the addresses of the functions used from it.
 * Callers reach the table through an atomic pointer without locking once it is published; the
 * mutex matters only until then. A failed load publishes nothing and throws, so a later call tries
 * again.
 */
#include "platform/security/crypto_library.h"

#include <dlfcn.h>
#include <errno.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/error.h"

#ifndef CORVANE_LIBCRYPTO_NAME
// A build may define another name, but that library must match the OpenSSL headers, which give the
// table its function types.
#define CORVANE_LIBCRYPTO_NAME "libcrypto.so.3"
#endif

namespace corvane::security::detail {

namespace {

std::atomic<const CryptoLibrary*> gLoaded{nullptr};
std::mutex gLoading;

[[noreturn]] void failToLoad(const std::string& reason) {
    throw platform::Error::posix(ELIBACC, "Couldn't load the cryptography library " + std::string(CORVANE_LIBCRYPTO_NAME) +
                                              " (" + reason + ").",
                                 "Reinstall Corvane and its libraries, then try again.");
}

template <typename Function>
void resolve(void* library, const char* name, Function& function) {
    void* symbol = ::dlsym(library, name);
    if (!symbol) failToLoad(std::string("it has no ") + name);
    // The cast takes the field's type on faith: a name paired with the wrong field in the calls
    // below would compile and fail only when called.
    function = reinterpret_cast<Function>(symbol);
}

}  // namespace

const CryptoLibrary* loadedCryptoLibrary() { return gLoaded.load(std::memory_order_acquire); }

const CryptoLibrary& cryptoLibrary() {
    if (const CryptoLibrary* loaded = loadedCryptoLibrary()) return *loaded;
    const std::lock_guard guard(gLoading);
    // Another thread may have finished loading while this one waited for the mutex, so the pointer
    // is looked at again.
    if (const CryptoLibrary* loaded = loadedCryptoLibrary()) return *loaded;
    // Kept for the life of the process, as a linked library would be.
    void* library = ::dlopen(CORVANE_LIBCRYPTO_NAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = ::dlerror();
        failToLoad(reason ? reason : "not found");
    }
    // Owned here until complete: when a symbol is missing, the exception frees the table and
    // gLoaded stays null.
    auto functions = std::make_unique<CryptoLibrary>();
    resolve(library, "EVP_MD_CTX_new", functions->newContext);
    resolve(library, "EVP_MD_CTX_free", functions->freeContext);
    resolve(library, "EVP_sha256", functions->sha256);
    resolve(library, "EVP_sha512", functions->sha512);
    resolve(library, "EVP_sha1", functions->sha1);
    resolve(library, "EVP_DigestInit_ex", functions->digestInit);
    resolve(library, "EVP_DigestUpdate", functions->digestUpdate);
    resolve(library, "EVP_DigestFinal_ex", functions->digestFinal);
    resolve(library, "EVP_PKEY_new_raw_public_key", functions->newRawPublicKey);
    resolve(library, "EVP_PKEY_free", functions->freeKey);
    resolve(library, "EVP_DigestVerifyInit", functions->verifyInit);
    resolve(library, "EVP_DigestVerify", functions->verify);
    resolve(library, "OPENSSL_thread_stop", functions->threadStop);
    // Stored only after the last field is set; the release order pairs with the acquire in
    // loadedCryptoLibrary, so a thread that sees the pointer also sees the filled table.
    gLoaded.store(functions.get(), std::memory_order_release);
    return *functions.release();
}

}  // namespace corvane::security::detail
