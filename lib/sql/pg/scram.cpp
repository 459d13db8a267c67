#include "lib/sql/pg/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "lib/base/ascii.h"
#include "lib/sql/sql.h"

namespace sql::pg {
namespace {

using Key = std::array<unsigned char, 32>;

// HMAC-SHA-256 under one key with the padded key's blocks already hashed: an inner and an
// outer digest state, each copied for a MAC instead of hashing the key again. Made once per
// cached key and then only read, by any thread. The states are freed (and wiped by the
// library) with the object.
class PreparedHmac {
 public:
  PreparedHmac() = default;
  PreparedHmac(const PreparedHmac&) = delete;
  PreparedHmac& operator=(const PreparedHmac&) = delete;
  ~PreparedHmac() {
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
  }
  bool Init(const std::array<unsigned char, 32>& key);
  // The MAC of `msg` into `out`; false when the library fails.
  bool Mac(std::string_view msg, std::array<unsigned char, 32>& out) const;

 private:
  EVP_MD_CTX* inner_ = nullptr;
  EVP_MD_CTX* outer_ = nullptr;
};

// The two keyed MACs of a login's proof and the server's signature.
struct PreparedKeys {
  PreparedHmac stored;
  PreparedHmac server;
};

// What a login needs from the salted password; deriving it is the expensive part.
struct Keys {
  Key client_key{};
  Key stored_key{};
  Key server_key{};
  std::shared_ptr<const PreparedKeys> hmac;  // null when preparing failed: Hmac then
};

// Iteration counts above this are refused before deriving: the derivation runs on the
// connection's event loop, and an impostor on the port could otherwise hold it for seconds
// per login with a fresh salt each time (10 million: about 2 s). One iteration costs about
// 0.2 us, so the cap holds a loop for 20-30 ms at most; it is 24 times PostgreSQL's default
// of 4096, and a real server's key is derived once per process and then cached.
constexpr std::int64_t kMaxIterations = 100'000;
// Entries kept at most; a server that hands out new salts cannot grow the table without end.
constexpr std::size_t kMaxCacheEntries = 256;

// SHA-256 fetched once for the process: an implicit fetch by name costs more than the hash of
// a short message. Never freed, like the table: threads may log in during exit.
const EVP_MD* Sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

// The digest of the concatenated parts into `out`; false when the library fails.
bool Digest(std::initializer_list<std::string_view> parts, Key& out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, Sha256(), nullptr) == 1;
  for (std::string_view p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string_view View(const Key& k) {
  return std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
}

// HMAC-SHA-256 (RFC 2104) of a 32-byte key: two hashes over the padded key, with the digest
// fetched once, instead of the generic MAC's fetch and set-up on every call.
Key Hmac(const Key& key, std::string_view msg) {
  std::array<char, 64> ipad{}, opad{};
  for (std::size_t i = 0; i < ipad.size(); ++i) {
    const auto k = static_cast<unsigned char>(i < key.size() ? key[i] : 0);
    ipad[i] = static_cast<char>(k ^ 0x36);
    opad[i] = static_cast<char>(k ^ 0x5c);
  }
  Key inner{}, out{};
  const bool ok = Digest({std::string_view(ipad.data(), ipad.size()), msg}, inner) &&
                  Digest({std::string_view(opad.data(), opad.size()), View(inner)}, out);
  OPENSSL_cleanse(ipad.data(), ipad.size());
  OPENSSL_cleanse(opad.data(), opad.size());
  OPENSSL_cleanse(inner.data(), inner.size());
  if (!ok) {  // never in practice; the library's own HMAC then gives the same bytes
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out.data(), &len);
  }
  return out;
}

bool PreparedHmac::Init(const Key& key) {
  std::array<unsigned char, 64> ipad{}, opad{};
  for (std::size_t i = 0; i < ipad.size(); ++i) {
    const unsigned char k = i < key.size() ? key[i] : 0;
    ipad[i] = static_cast<unsigned char>(k ^ 0x36);
    opad[i] = static_cast<unsigned char>(k ^ 0x5c);
  }
  inner_ = EVP_MD_CTX_new();
  outer_ = EVP_MD_CTX_new();
  const bool ok = inner_ != nullptr && outer_ != nullptr &&
                  EVP_DigestInit_ex2(inner_, Sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(inner_, ipad.data(), ipad.size()) == 1 &&
                  EVP_DigestInit_ex2(outer_, Sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(outer_, opad.data(), opad.size()) == 1;
  OPENSSL_cleanse(ipad.data(), ipad.size());
  OPENSSL_cleanse(opad.data(), opad.size());
  return ok;
}

bool PreparedHmac::Mac(std::string_view msg, Key& out) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Key inner{};
  unsigned int len = 0, len2 = 0;
  const bool ok = ctx != nullptr && EVP_MD_CTX_copy_ex(ctx, inner_) == 1 &&
                  EVP_DigestUpdate(ctx, msg.data(), msg.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1 && len == inner.size() &&
                  EVP_MD_CTX_copy_ex(ctx, outer_) == 1 &&
                  EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &len2) == 1 && len2 == out.size();
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(inner.data(), inner.size());
  return ok;
}

// The MAC under a prepared key when there is one, else from the key itself.
Key Hmac(const PreparedHmac* prepared, const Key& key, std::string_view msg) {
  Key out{};
  if (prepared != nullptr && prepared->Mac(msg, out)) return out;
  return Hmac(key, msg);
}

// The prepared MACs of `k`; null when the library fails (the plain MAC then serves).
std::shared_ptr<const PreparedKeys> Prepare(const Keys& k) {
  auto p = std::make_shared<PreparedKeys>();
  if (!p->stored.Init(k.stored_key) || !p->server.Init(k.server_key)) return nullptr;
  return p;
}

// The process-wide salted-key table: every thread's logins share it; `mu` guards `table`.
// An entry is found by a digest of (password, salt, iterations), so the table holds no copy
// of a password; keys and digests are wiped when an entry goes.
struct KeyCache {
  std::mutex mu;
  std::map<Key, Keys> table;
};

KeyCache& Cache() {
  static KeyCache* c = new KeyCache();  // never destroyed: threads may log in during exit
  return *c;
}

// The table's key for one derivation. The parts are length-prefixed, so no two different
// triples hash the same bytes.
bool CacheKey(const std::string& password, const std::string& salt, std::int64_t iterations,
              Key& out) {
  char lens[24];
  const auto put = [&lens](std::size_t at, std::uint64_t v) {
    for (int b = 0; b < 8; ++b) lens[at + b] = static_cast<char>(v >> (8 * b));
  };
  put(0, password.size());
  put(8, salt.size());
  put(16, static_cast<std::uint64_t>(iterations));
  return Digest({std::string_view(lens, sizeof lens), password, salt}, out);
}

bool DeriveKeys(const std::string& password, const std::string& salt, std::int64_t iterations,
                Keys& k) {
  Key id{};
  const bool have_id = CacheKey(password, salt, iterations, id);
  if (have_id) {
    std::lock_guard<std::mutex> lock(Cache().mu);
    auto it = Cache().table.find(id);
    if (it != Cache().table.end()) {
      k = it->second;
      OPENSSL_cleanse(id.data(), id.size());
      return true;
    }
  }
  // Derived outside the lock: logins of other threads go on meanwhile.
  Key salted{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(salted.size()), salted.data()) != 1) {
    return false;
  }
  k.client_key = Hmac(salted, "Client Key");
  k.server_key = Hmac(salted, "Server Key");
  SHA256(k.client_key.data(), k.client_key.size(), k.stored_key.data());
  OPENSSL_cleanse(salted.data(), salted.size());
  k.hmac = Prepare(k);
  if (!have_id) return true;  // used once, not kept
  std::lock_guard<std::mutex> lock(Cache().mu);
  auto& table = Cache().table;
  if (table.size() >= kMaxCacheEntries && table.count(id) == 0) {
    auto victim = table.begin();
    Keys& gone = victim->second;
    OPENSSL_cleanse(gone.client_key.data(), gone.client_key.size());
    OPENSSL_cleanse(gone.stored_key.data(), gone.stored_key.size());
    OPENSSL_cleanse(gone.server_key.data(), gone.server_key.size());
    // The key is const in the map; its bytes are ours and go right after.
    OPENSSL_cleanse(const_cast<unsigned char*>(victim->first.data()), victim->first.size());
    table.erase(victim);
  }
  table.insert_or_assign(id, k);
  OPENSSL_cleanse(id.data(), id.size());
  return true;
}

// Splits "a=..,b=..,.." into attributes; `want` names the expected order of the first ones.
bool Attribute(std::string_view& msg, char name, std::string_view& value) {
  if (msg.size() < 2 || msg[0] != name || msg[1] != '=') return false;
  const std::size_t comma = msg.find(',');
  value = msg.substr(2, comma == std::string_view::npos ? std::string_view::npos : comma - 2);
  msg.remove_prefix(comma == std::string_view::npos ? msg.size() : comma + 1);
  return true;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

bool Base64Decode(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  out.clear();
  out.reserve(in.size() / 4 * 3);
  auto val = [](char c) -> int {
    const char* p = c == '\0' ? nullptr : std::strchr(kB64, c);
    return p == nullptr ? -1 : static_cast<int>(p - kB64);
  };
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      if (last && in[i + k] == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = val(in[i + k]);
      if (v[k] < 0) return false;
    }
    const unsigned u = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(u >> 16));
    if (pad < 2) out.push_back(static_cast<char>((u >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<char>(u & 255));
  }
  return true;
}

Scram::Scram(std::string password, std::string user)
    : password_(std::move(password)), user_(std::move(user)) {}

Scram::~Scram() {
  OPENSSL_cleanse(password_.data(), password_.size());
  OPENSSL_cleanse(server_signature_.data(), server_signature_.size());
}

std::string Scram::ClientFirst() {
#ifdef WEB_FUZZ_FIXED_NONCE
  // Only in the fuzz build: a nonce the fuzzer's inputs can know, so they answer the exchange.
  if (nonce_.empty()) nonce_ = "fuzzfuzzfuzzfuzzfuzzfuzz";
#endif
  if (nonce_.empty()) {
    // Straight from the kernel: one system call, as RAND_bytes also makes (its fork check),
    // without the library's generator on top (thousands of instructions per login). The
    // library is the fallback where the call is missing or fails.
    unsigned char raw[18];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw) &&
        RAND_bytes(raw, sizeof raw) != 1)
      return {};
    nonce_ = Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  }
  client_first_bare_ = "n=" + user_ + ",r=" + nonce_;
  return "n,," + client_first_bare_;
}

base::Error Scram::ClientFinal(std::string_view server_first, std::string& client_final) {
  const base::Error bad = base::ProtocolError("sql: malformed SCRAM server-first-message");
  if (client_first_bare_.empty()) return base::ProtocolError("sql: SCRAM exchange out of order");
  std::string_view rest = server_first, r, s, i;
  if (rest.size() >= 2 && rest.substr(0, 2) == "m=") {
    return base::UnsupportedError(
        "sql: server requires a SCRAM extension this client does not know");
  }
  if (!Attribute(rest, 'r', r) || !Attribute(rest, 's', s) || !Attribute(rest, 'i', i)) return bad;
  // Further attributes (extensions) may follow and are ignored.
  if (r.size() <= nonce_.size() || r.substr(0, nonce_.size()) != nonce_) {
    return base::ProtocolError("sql: SCRAM server nonce does not extend the client nonce");
  }
  for (char c : r) {
    if (c < 0x21 || c > 0x7e || c == ',') return bad;
  }
  std::string salt;
  if (s.empty() || !Base64Decode(s, salt)) return bad;
  std::int64_t iterations = 0;
  auto [p, ec] = std::from_chars(i.data(), i.data() + i.size(), iterations);
  if (ec != std::errc() || p != i.data() + i.size() || iterations < 1) return bad;
  if (iterations > kMaxIterations) {
    return base::AuthenticationError("sql: the server asked for " + std::string(i) +
                                     " SCRAM iterations, more than this client's limit of " +
                                     std::to_string(kMaxIterations));
  }

  Keys k;
  // With a count under the cap and a 32-byte key the library fails only when it cannot
  // allocate (a process at its memory limit): that step's error is the client's own.
  if (!DeriveKeys(password_, salt, iterations, k)) return sql::NoMemoryError();
  const std::string without_proof = "c=biws,r=" + std::string(r);
  std::string auth_message = client_first_bare_;
  auth_message += ',';
  auth_message += server_first;
  auth_message += ',';
  auth_message += without_proof;
  Key proof = Hmac(k.hmac ? &k.hmac->stored : nullptr, k.stored_key, auth_message);
  for (std::size_t b = 0; b < proof.size(); ++b) proof[b] ^= k.client_key[b];
  server_signature_ = Hmac(k.hmac ? &k.hmac->server : nullptr, k.server_key, auth_message);
  have_signature_ = true;
  client_final =
      without_proof + ",p=" +
      Base64Encode(std::string_view(reinterpret_cast<const char*>(proof.data()), proof.size()));
  OPENSSL_cleanse(proof.data(), proof.size());
  OPENSSL_cleanse(k.client_key.data(), k.client_key.size());
  OPENSSL_cleanse(k.stored_key.data(), k.stored_key.size());
  OPENSSL_cleanse(k.server_key.data(), k.server_key.size());
  return {};
}

base::Error Scram::Verify(std::string_view server_final) const {
  if (!have_signature_) return base::ProtocolError("sql: SCRAM exchange out of order");
  std::string_view rest = server_final, v;
  if (rest.size() >= 2 && rest.substr(0, 2) == "e=") {
    return base::ServerError(
        "", "sql: SCRAM authentication failed: " + std::string(rest.substr(2, 200)));
  }
  std::string sig;
  if (!Attribute(rest, 'v', v) || !Base64Decode(v, sig) || sig.size() != server_signature_.size() ||
      CRYPTO_memcmp(sig.data(), server_signature_.data(), sig.size()) != 0) {
    return base::AuthenticationError(
        "sql: the server's SCRAM signature is wrong: it does not know the password");
  }
  return {};
}

std::size_t ScramCacheSize() {
  std::lock_guard<std::mutex> lock(Cache().mu);
  return Cache().table.size();
}

std::string MD5Password(std::string_view user, std::string_view password, std::string_view salt) {
  auto hex = [](const unsigned char* d, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      s.push_back(base::ascii::kHexLower[d[i] >> 4]);
      s.push_back(base::ascii::kHexLower[d[i] & 15]);
    }
    return s;
  };
  auto md5 = [&](std::string_view in) {
    unsigned char d[16];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), d, &len, EVP_md5(), nullptr);
    return hex(d, 16);
  };
  std::string inner_in = std::string(password) + std::string(user);
  std::string inner = md5(inner_in);
  OPENSSL_cleanse(inner_in.data(), inner_in.size());
  std::string result = "md5" + md5(inner + std::string(salt));
  OPENSSL_cleanse(inner.data(), inner.size());
  return result;
}

}  // namespace sql::pg
