// Password login exchanges: the SCRAM-SHA-256 client (RFC 5802/7677, without channel binding)
// and PostgreSQL's MD5 password hash.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace sql::pg {

// One SCRAM-SHA-256 exchange. The client and server keys are derived with a single
// PKCS5_PBKDF2_HMAC call and kept for the life of the process in a table found by a digest of
// (password, salt, iterations), shared by every thread and guarded by its own mutex, so repeated
// logins skip the derivation and the table holds no password. Neither the password nor any
// derived key is ever printed; keys leaving the table are wiped.
class Scram {
 public:
  // `user` goes into client-first-message verbatim (PostgreSQL ignores it: empty by default).
  explicit Scram(std::string password, std::string user = "");
  ~Scram();  // wipes the keys
  Scram(const Scram&) = delete;
  Scram& operator=(const Scram&) = delete;

  // client-first-message: "n,,n=,r=<nonce>" (the server takes the user from the startup message).
  std::string ClientFirst();
  // Reads server-first-message and returns client-final-message with the proof.
  base::Error ClientFinal(std::string_view server_first, std::string& client_final);
  // Checks server-final-message: the server must prove it knows the password too.
  base::Error Verify(std::string_view server_final) const;

  // For tests: the exchange with a fixed client nonce.
  void SetNonceForTest(std::string nonce) { nonce_ = std::move(nonce); }

 private:
  std::string password_;
  std::string user_;
  std::string nonce_;
  std::string client_first_bare_;
  std::array<unsigned char, 32> server_signature_{};
  bool have_signature_ = false;
};

// Number of entries in the process-wide salted-key table (for tests of the cache).
std::size_t ScramCacheSize();

// "md5" + md5hex(md5hex(password + user) + salt), the answer to AuthenticationMD5Password.
std::string MD5Password(std::string_view user, std::string_view password, std::string_view salt);

// Base64 of RFC 4648 (with padding); decoding fails on anything else.
std::string Base64Encode(std::string_view in);
bool Base64Decode(std::string_view in, std::string& out);

}  // namespace sql::pg
