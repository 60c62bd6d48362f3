#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/keys.h"

namespace zori::commands {

// The public half in SSH wire form: string "ssh-ed25519", string key.
std::string OpenSSHPublicKeyBlob(std::string_view public_key);

// An unencrypted "openssh-key-v1" private key file holding one Ed25519
// key, as ssh and ssh-keygen read it: PEM type "OPENSSH PRIVATE KEY",
// Base64 in 64-character lines. `check` is the number written twice
// before the private section.
std::string MarshalOpenSSHPrivateKey(const client::PrivateKey& key, std::string_view comment,
                                     uint32_t check);
// The same with a check number from the secure random source.
std::string MarshalOpenSSHPrivateKey(const client::PrivateKey& key, std::string_view comment);

// Overwrites a string's bytes before it is released.
void WipeString(std::string& s);

}  // namespace zori::commands
