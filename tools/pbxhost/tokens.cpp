// tokens.cpp: token making and hashing with OpenSSL.
#include "tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace pbxhost {

namespace {

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters. For 32 bytes, ten groups give 40 characters and the two
// bytes left give 3, so 43, which is also what the reserve computes: 130 / 3.
std::string Base64Url(const unsigned char* data, size_t size) {
    std::string out;
    out.reserve((size * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | unsigned{data[i + 2]};
        out += kBase64Url[(v >> 18) & 63];
        out += kBase64Url[(v >> 12) & 63];
        out += kBase64Url[(v >> 6) & 63];
        out += kBase64Url[v & 63];
    }
    if (size - i == 1) {
        const unsigned v = unsigned{data[i]} << 16;
        out += kBase64Url[(v >> 18) & 63];
        out += kBase64Url[(v >> 12) & 63];
    } else if (size - i == 2) {
        // 16 bits fill three characters of six with two zero bits at the end.
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8);
        out += kBase64Url[(v >> 18) & 63];
        out += kBase64Url[(v >> 12) & 63];
        out += kBase64Url[(v >> 6) & 63];
    }
    return out;
}

}  // namespace

std::string NewToken() {
    std::array<unsigned char, 32> bytes{};
    // Callers must check for an empty token before they store or print it.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::string();
    std::string token = "pbx_" + Base64Url(bytes.data(), bytes.size());
    // A plain memset on a buffer about to go out of scope may be optimised away; this call is not.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

std::string TokenHash(std::string_view token) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // Returns an empty string when hashing fails; otherwise length says how much of the larger
    // buffer was filled.
    if (EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half goes first: 0xBA gives "ba".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

bool SameDigest(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both, so the lengths must match first.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pbxhost
