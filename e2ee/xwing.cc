/*
 * Combines ML-KEM-768 and X25519 into one key encapsulation, so the shared secret depends on both.
 * One seed is expanded into both private keys, and public keys and ciphertexts are the ML-KEM part
 * followed by 32 X25519 bytes. Encapsulation and decapsulation each obtain the two partial secrets
 * and pass them to xwingCombine with the X25519 ciphertext and public key; both sides must feed it
 * identical values to agree.
 */
#include "e2ee/xwing.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/rand.h"
#include "e2ee/digest.h"

namespace lv::e2ee {
namespace {

// The six label bytes: backslash, full stop, slash, slash, circumflex, backslash.
constexpr uint8_t kXWingLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

Error opensslError(const char* what) {
  // Takes the oldest queued error and drops the rest, so a later failure cannot report leftovers
  // from this one. With an empty queue the message ends after what.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  return Error::msg(std::string("x25519: ") + what + (code ? std::string(": ") + buf : ""));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Error x25519Public(const uint8_t sk[32], uint8_t pk[32]) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk, 32));
  if (!key) return opensslError("bad private key");
  // Goes in as the room in pk and comes back as the length written, which is why it is checked
  // again.
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), pk, &n) != 1 || n != 32) return opensslError("public key");
  return {};
}

// The raw X25519 output is only an input to xwingCombine and is not meant to serve as a key by
// itself.
Error x25519(const uint8_t sk[32], const uint8_t peer[32], uint8_t out[32]) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk, 32));
  if (!key) return opensslError("bad private key");
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32));
  if (!pub) return opensslError("bad public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t n = 32;
  // The order matters: the context must be initialised before it takes a peer, and have a peer
  // before it derives. The chain stops at the first failure.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out, &n) != 1 || n != 32) {
    return opensslError("key agreement failed");
  }
  return {};
}

}  // namespace

// dk wipes itself through its own destructor and pk is public, which leaves skX.
xwingKey::~xwingKey() { OPENSSL_cleanse(skX.data(), skX.size()); }

Secret32 xwingCombine(std::span<const uint8_t, 32> ssM, std::span<const uint8_t, 32> ssX,
                      std::span<const uint8_t, 32> ctX, std::span<const uint8_t, 32> pkX) {
  Secret32 out;
  // The inputs need no length prefixes because their sizes are fixed: 4 * 32 + 6 = 134 bytes, in
  // this order.
  sha3_256({ssM, ssX, ctX, pkX, Bytes(kXWingLabel, sizeof kXWingLabel)}, out.data());
  return out;
}

Result<xwingKey> xwingFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kXWingSeedSize) return Error::msg("xwing: seed must be 32 bytes");
  uint8_t expanded[96];
  // Bytes 0 to 31 become d, 32 to 63 become z and 64 to 95 the X25519 private key.
  shake256({seed}, expanded, sizeof expanded);
  xwingKey k;
  // The packed decapsulation key is not requested, since decaps works from the parsed form.
  mlkem768::keyGen(expanded, expanded + 32, k.pk.data(), nullptr, &k.dk);
  std::memcpy(k.skX.data(), expanded + 64, 32);
  OPENSSL_cleanse(expanded, sizeof expanded);
  if (Error e = x25519Public(k.skX.data(), k.pk.data() + mlkem768::kEncapsKeySize)) return e;
  return k;
}

Result<Secret32> xwingKey::decaps(std::span<const uint8_t> ct) const {
  if (ct.size() != kXWingCiphertextSize) return Error::msg("xwing: bad ciphertext length");
  auto ctM = ct.first(mlkem768::kCiphertextSize);
  std::span<const uint8_t, 32> ctX(ct.data() + mlkem768::kCiphertextSize, 32);
  Secret32 ssM, ssX;
  // A corrupted ML-KEM part still succeeds here with a different secret, so a wrong ciphertext
  // usually shows up only when the result is used.
  if (Error e = mlkem768::decaps(dk, ctM, ssM.data())) return e;
  if (Error e = x25519(skX.data(), ctX.data(), ssX.data())) {
    // ssM is already filled at this point and has no destructor to wipe it.
    OPENSSL_cleanse(ssM.data(), 32);
    return e;
  }
  std::span<const uint8_t, 32> pkX(pk.data() + mlkem768::kEncapsKeySize, 32);
  Secret32 ss = xwingCombine(ssM, ssX, ctX, pkX);
  OPENSSL_cleanse(ssM.data(), 32);
  OPENSSL_cleanse(ssX.data(), 32);
  return ss;
}

Result<XWingEncapsulation> xwingEncaps(std::span<const uint8_t> pk, std::span<const uint8_t, 64> eseed) {
  if (pk.size() != kXWingPublicKeySize) return Error::msg("xwing: bad public key length");
  auto pkM = pk.first(mlkem768::kEncapsKeySize);
  std::span<const uint8_t, 32> pkX(pk.data() + mlkem768::kEncapsKeySize, 32);
  XWingEncapsulation out;
  Secret32 ssM, ssX;
  if (Error e = mlkem768::encaps(pkM, eseed.data(), out.ct.data(), ssM.data())) return e;
  // The first 32 bytes of eseed were the ML-KEM coins; the rest is the ephemeral X25519 key.
  // Reusing an eseed with the same pk repeats the ciphertext and the secret.
  const uint8_t* ekX = eseed.data() + 32;
  uint8_t* ctX = out.ct.data() + mlkem768::kCiphertextSize;
  // The ephemeral public key is itself the second half of the ciphertext, so it is written
  // straight into place.
  if (Error e = x25519Public(ekX, ctX)) return e;
  if (Error e = x25519(ekX, pkX.data(), ssX.data())) {
    OPENSSL_cleanse(ssM.data(), 32);
    return e;
  }
  out.ss = xwingCombine(ssM, ssX, std::span<const uint8_t, 32>(ctX, 32), pkX);
  OPENSSL_cleanse(ssM.data(), 32);
  OPENSSL_cleanse(ssX.data(), 32);
  return out;
}

Result<XWingEncapsulation> xwingEncaps(std::span<const uint8_t> pk) {
  uint8_t eseed[64];
  randFill(eseed, sizeof eseed);
  // The result is held in r so that the random bytes can be wiped on success and failure alike.
  auto r = xwingEncaps(pk, std::span<const uint8_t, 64>(eseed, 64));
  OPENSSL_cleanse(eseed, sizeof eseed);
  return r;
}

}  // namespace lv::e2ee
