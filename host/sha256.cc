/*
 * Computes a SHA-256 through one libcrypto context per object: the constructor starts it, update
 * takes the bytes in order and finish reads the digest. A failed libcrypto call becomes an
 * exception.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace pelmo::host {
namespace {

// libcrypto fails here only when it cannot allocate or finds no SHA-256 provider.
void check(int ok, const char* what) {
  // The EVP digest calls return 1 on success.
  if (ok != 1) throw std::runtime_error(std::string("libcrypto: ") + what + " failed");
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
  check(EVP_DigestInit_ex(context_, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  check(EVP_DigestUpdate(context_, bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

// Ends the hash. Nothing here starts the context anew, so one object gives one digest.
std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  check(EVP_DigestFinal_ex(context_, digest.data(), &size), "EVP_DigestFinal_ex");
  if (size != digest.size()) throw std::runtime_error("libcrypto: SHA-256 of unexpected size");
  return digest;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xa3 gives 'a' (10), then '3'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace pelmo::host
