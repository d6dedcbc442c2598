// The cryptography of signed releases: Ed25519 keys and signatures, SHA-256 and the base64 text
// that keys and signatures travel as. Everything here is OpenSSL's (its EVP interface); this file
// only adapts it to our types and errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"

namespace qdt {

constexpr std::size_t kEd25519PublicKeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;
constexpr std::size_t kSha256Bytes = 32;

using PublicKey = std::array<unsigned char, kEd25519PublicKeyBytes>;
using Sha256Digest = std::array<unsigned char, kSha256Bytes>;

// Base64 as RFC 4648 writes it (with padding, no line breaks).
std::string base64Encode(const unsigned char* data, std::size_t size);
// Strict: only the alphabet, padding only at the end and only as much as needed; blanks and line
// ends around the text are allowed, none inside it. False for anything else.
bool base64Decode(const std::string& text, std::vector<unsigned char>& out);

// A public key from its base64 line ("" when it is no Ed25519 public key, with `why`).
bool parsePublicKey(const std::string& base64, PublicKey& key, std::string& why);

// An Ed25519 secret key.
class SecretKey
{
public:
    SecretKey();
    ~SecretKey();
    SecretKey(SecretKey&&) noexcept;
    SecretKey& operator=(SecretKey&&) noexcept;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    // A new key from the system's random source.
    static Result<SecretKey> generate();
    // From its PEM text (PKCS #8, "-----BEGIN PRIVATE KEY-----", as `openssl genpkey` writes it).
    static Result<SecretKey> fromPem(const std::string& pem);

    // The PEM text of the key, unencrypted: the file that holds it is the secret.
    std::string pem() const;
    PublicKey publicKey() const;
    // The signature of `size` bytes at `data`.
    Result<std::vector<unsigned char>> sign(const unsigned char* data, std::size_t size) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

// Whether `signature` is a valid Ed25519 signature of the bytes under `key`.
bool verifySignature(const PublicKey& key, const unsigned char* data, std::size_t size,
                     const unsigned char* signature, std::size_t signatureSize);

// SHA-256 computed piece by piece.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const void* data, std::size_t size);
    Sha256Digest finish();

private:
    void* ctx_ = nullptr;
};

Sha256Digest sha256(const void* data, std::size_t size);
// Lower-case hex, as manifests write digests.
std::string toHex(const Sha256Digest& digest);
// A digest from 64 hex digits of either case; false for anything else.
bool parseSha256Hex(const std::string& hex, Sha256Digest& digest);

} // namespace qdt
