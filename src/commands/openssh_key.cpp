#include "commands/openssh_key.h"

#include <sodium.h>

#include "base/crypto_init.h"
#include "base/pem.h"

namespace zori::commands {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kKeyType = "ssh-ed25519";
// Without a cipher, ssh pads the private section to its block size of 8.
constexpr size_t kBlockSize = 8;

void PutUint32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void PutString(std::string& out, std::string_view s) {
  PutUint32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Holds key material and wipes it when done, whatever way the scope ends.
struct Scrubbed {
  std::string bytes;
  ~Scrubbed() { WipeString(bytes); }
};

}  // namespace

void WipeString(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

std::string OpenSSHPublicKeyBlob(std::string_view public_key) {
  std::string blob;
  PutString(blob, kKeyType);
  PutString(blob, public_key);
  return blob;
}

std::string MarshalOpenSSHPrivateKey(const client::PrivateKey& key, std::string_view comment,
                                     uint32_t check) {
  std::string public_blob = OpenSSHPublicKeyBlob(key.Public());

  // The two equal numbers let a reader tell a wrong passphrase from a
  // damaged file; unencrypted files carry them all the same.
  Scrubbed section;
  PutUint32(section.bytes, check);
  PutUint32(section.bytes, check);
  PutString(section.bytes, kKeyType);
  PutString(section.bytes, key.Public());
  PutString(section.bytes, std::string_view(reinterpret_cast<const char*>(key.bytes().data()),
                                            key.bytes().size()));
  PutString(section.bytes, comment);
  for (char pad = 1; section.bytes.size() % kBlockSize != 0; ++pad) section.bytes += pad;

  Scrubbed file;
  file.bytes.append(kMagic);
  PutString(file.bytes, "none");  // cipher
  PutString(file.bytes, "none");  // key derivation
  PutString(file.bytes, "");      // its options
  PutUint32(file.bytes, 1);       // number of keys
  PutString(file.bytes, public_blob);
  PutString(file.bytes, section.bytes);
  return EncodePEM("OPENSSH PRIVATE KEY", file.bytes);
}

std::string MarshalOpenSSHPrivateKey(const client::PrivateKey& key, std::string_view comment) {
  InitCrypto();
  uint32_t check = 0;
  randombytes_buf(&check, sizeof check);
  return MarshalOpenSSHPrivateKey(key, comment, check);
}

}  // namespace zori::commands
