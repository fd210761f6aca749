// tokens.h: the API's bearer tokens: making one, hashing it for storage,
// comparing digests.
//
// What it guarantees: a new token holds 256 bits from the system's CSPRNG
// (OpenSSL's RAND_bytes), written as "pbx_" and 43 base64url characters
// without padding; only its SHA-256 (64 lowercase hex digits) is ever
// stored; digests are compared in constant time. Nothing here logs or keeps
// a token.
#ifndef PBXHOST_TOKENS_H
#define PBXHOST_TOKENS_H

#include <string>
#include <string_view>

namespace pbxhost {

// A new token; empty when the CSPRNG cannot give random bytes (no token is
// then better than a guessable one).
std::string NewToken();

// The lowercase hex SHA-256 of the token's bytes.
std::string TokenHash(std::string_view token);

// Whether two digests are equal, in time that depends on their lengths
// alone.
bool SameDigest(std::string_view a, std::string_view b);

}  // namespace pbxhost

#endif
