// Known SHA-256 digests, for the tests of every compression: the published
// examples of the standard, and messages around the block edges (byte i is
// (7i + 3) mod 251) whose digests another implementation worked out.
#pragma once

#include <cstddef>
#include <string>

namespace corvane::agent::testing {

struct SHA256Vector {
    std::string message;
    const char* digest;
};

inline std::string patternMessage(std::size_t size) {
    std::string message(size, '\0');
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<char>((i * 7 + 3) % 251);
    return message;
}

inline const SHA256Vector kSHA256Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {patternMessage(1), "084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5"},
    {patternMessage(55), "1deace58c745f3ecadde68a5923f494c3703fa73f0306483ccb898a5826e8d70"},
    {patternMessage(56), "06dbe23685750e4d3881ded95047abaf93fa8f9c5d3501dc57c717a72ff1398e"},
    {patternMessage(57), "011f4bced20a249afb834d24b3e4eca31ad5ea2bdd1d8a1a564c2d2410398e69"},
    {patternMessage(63), "47fb38b12335c9298d09280515c0666489a189d1554bb0ac1a0740806ce9d8b6"},
    {patternMessage(64), "dfa798724b1a8014994f363e5da7474ed26ce3757fb29e07aa47ad5a9352d37b"},
    {patternMessage(65), "dd2eab5a5507d7717c63ce953d9ac61752c21e664425ad1227054722a0d97f69"},
    {patternMessage(119), "c6e0f435df5d7d265baacca31e0602c00aa22fa6d3819aed664649294c743756"},
    {patternMessage(120), "17eb8960823a644bde3065620bb9d45931fe8993fd8eb692a17aff0fd725db6a"},
    {patternMessage(127), "2409a159329f4e770a7d8128130497abb1de01ffb6ad389d97d89ebbeeb7f02c"},
    {patternMessage(128), "3a9c1e22e20578eebe442238f431befd688bd56698eb7c77d95d3f97d8f58207"},
    {patternMessage(129), "956f5da998f608be52587f28902b608909b661f99a1b300e3d3046b4f69f6fb5"},
    {patternMessage(1000), "a9425c416f534025a4e2422bd14adba4ec3d4a68d10c3329be8df612964d2b6e"},
    {patternMessage(4095), "fda2f7f5982479f182905d154d243e353b007c614849a520148f83fd1ece4abb"},
    {patternMessage(4096), "0d356260eaf09e3b3dc81a65b2ad2399aa7c4921c0274bd2cbb54c2a21c46e3b"},
    {patternMessage(4097), "9f8f38391dce2bc8d9a3159814ebe32f082b9a7af31cf342dc5f2785d6e00bed"},
};

}  // namespace corvane::agent::testing
