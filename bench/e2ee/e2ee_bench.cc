// Throughput of the drive cipher and the device key, each against the plain OpenSSL calls doing
// the same work in the same run:
//   seal_content_*: sealContent vs HMAC-SHA256 of the bytes, then AES-256-GCM encryption of them
//   open_content_*: openContent vs the same HMAC-SHA256 + AES-256-GCM pass (decrypting), and
//                   vs AES-256-GCM decryption alone (strict: openContent computes no HMAC)
//   enc_name, dec_name: per name, vs HMAC-SHA256 + AES-256-CTR of the same name
//   mlkem768_decaps: decapsulations per second vs X25519 key agreements per second
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "e2ee/drive_crypt.h"
#include "e2ee/mlkem.h"
#include "e2ee/xwing.h"

namespace {

using clk = std::chrono::steady_clock;

// Best time per call over several rounds, ours and the reference interleaved so that frequency
// changes and noise hit both alike.
std::pair<double, double> race(const std::function<void()>& ours, const std::function<void()>& ref, int calls,
                               int rounds = 7) {
  // Both start far above any real timing, so the first round replaces them.
  double bestOurs = 1e300, bestRef = 1e300;
  // Times a whole batch and divides by `calls`, so the two clock reads are spread over the batch
  // instead of weighing on each short call. The std::function call itself costs both contenders
  // the same.
  auto time = [calls](const std::function<void()>& f) {
    auto t0 = clk::now();
    for (int i = 0; i < calls; i++) f();
    return std::chrono::duration<double>(clk::now() - t0).count() / calls;
  };
  // One untimed call each, so first-use costs such as growing the reference's output buffer stay
  // out of the figures.
  ours();
  ref();
  for (int r = 0; r < rounds; r++) {
    bestOurs = std::min(bestOurs, time(ours));
    bestRef = std::min(bestRef, time(ref));
  }
  // Seconds per call, ours first: callers unpack the pair by position, and a smaller number is
  // faster.
  return {bestOurs, bestRef};
}

// Each contender stores a result byte here. A volatile write must be carried out, so the compiler
// cannot drop the work that produced it.
volatile uint8_t sink;

// The keys start out uninitialized and must be filled before the first call. `out` is kept between
// calls, so its memory is only reallocated when a larger input arrives.
struct refCipher {
  uint8_t macKey[32], encKey[32];
  std::string out;

  // The MAC doubles as the nonce: GCM takes 12 bytes by default, so the first 12 of the 32 are
  // used. Deriving it from the content means a full pass over the bytes before the cipher's own.
  void hmacThenGcm(const std::string& p, bool encrypt) {
    uint8_t mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), macKey, 32, reinterpret_cast<const uint8_t*>(p.data()), p.size(), mac, &len);
    gcm(p, mac, encrypt);
  }
  void gcm(const std::string& p, const uint8_t* nonce, bool encrypt) {
    // 16 bytes beyond the data leave room for the GCM tag.
    out.resize(p.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, encKey, nonce, encrypt ? 1 : 0);
    // A null output pointer feeds the label in as associated data: it is authenticated but yields
    // no output. It has to go in before the content.
    EVP_CipherUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(lv::e2ee::kContentLabel.data()),
                     static_cast<int>(lv::e2ee::kContentLabel.size()));
    EVP_CipherUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &n, reinterpret_cast<const uint8_t*>(p.data()),
                     static_cast<int>(p.size()));
    // Decryption needs the expected tag before the final call, which does the comparison; when
    // encrypting, the tag exists only after that call, hence the two opposite places.
    if (!encrypt) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, out.data() + p.size());
    EVP_CipherFinal_ex(c, reinterpret_cast<uint8_t*>(out.data()) + n, &n);
    if (encrypt) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + p.size());
    EVP_CIPHER_CTX_free(c);
    sink = static_cast<uint8_t>(out[0]);
  }
  // Serves as reference for both encName and decName, since CTR encrypts and decrypts by the same
  // XOR with a key stream. The first 16 bytes of the MAC are the initial counter block, and with
  // no padding the update emits every byte, so no final call is needed.
  void hmacThenCtr(const std::string& p) {
    uint8_t mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), macKey, 32, reinterpret_cast<const uint8_t*>(p.data()), p.size(), mac, &len);
    out.resize(p.size());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, encKey, mac);
    EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &n, reinterpret_cast<const uint8_t*>(p.data()),
                      static_cast<int>(p.size()));
    EVP_CIPHER_CTX_free(c);
    sink = static_cast<uint8_t>(out[0]);
  }
};

}  // namespace

int main() {
  std::vector<uint8_t> key(32, 0x42);
  auto crypt = *lv::newDriveCrypt(key);
  refCipher ref;
  std::fill(std::begin(ref.macKey), std::end(ref.macKey), 1);
  std::fill(std::begin(ref.encKey), std::end(ref.encKey), 2);

  std::vector<std::string> lines;
  // Lines are held back until the end, so the ratios come out together after the readable figures.
  auto line = [&](const std::string& name, double ratio, double target) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s ratio=%.2f target=%.2f", name.c_str(), ratio, target);
    lines.push_back(buf);
  };

  struct Size { const char* name; size_t bytes; int calls; };
  // Calls shrink as sizes grow to keep a batch at a similar volume: 4000 x 4096 is about 16 MB,
  // 400 x 65536 and 25 x 1048576 about 26 MB each.
  for (const Size& s : {Size{"4k", 4096, 4000}, Size{"64k", 65536, 400}, Size{"1m", 1 << 20, 25}}) {
    std::string plain(s.bytes, 'x');
    // 131 is odd, so the low byte runs through all 256 values before repeating: 0, 131, 6, 137 and
    // so on.
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 131);
    std::string sealed = crypt->sealContent(plain);

    auto [oursSeal, refSeal] = race([&] { sink = static_cast<uint8_t>(crypt->sealContent(plain)[0]); },
                                    [&] { ref.hmacThenGcm(plain, true); }, s.calls);
    std::printf("sealContent %-3s %8.1f MB/s   reference %8.1f MB/s\n", s.name, s.bytes / oursSeal / 1e6,
                s.bytes / refSeal / 1e6);
    // Reference time over our time, so higher is better: 1.6 µs against our 2.0 µs gives 0.80,
    // just on target.
    line(std::string("seal_content_") + s.name, refSeal / oursSeal, 0.8);

    // The first 12 bytes of the sealed content are passed as the nonce below, so the input starts
    // after them.
    std::string refInput(sealed.substr(12));
    auto [oursOpen, refOpen] = race([&] { sink = static_cast<uint8_t>((*crypt->openContent(sealed))[0]); },
                                    [&] { ref.hmacThenGcm(plain, false); }, s.calls);
    // openContent is timed again rather than reusing oursOpen, so that each ratio compares two
    // timings interleaved in the same race.
    auto [oursOpen2, refGcmOnly] = race([&] { sink = static_cast<uint8_t>((*crypt->openContent(sealed))[0]); },
                                        [&] { ref.gcm(refInput, reinterpret_cast<const uint8_t*>(sealed.data()), false); },
                                        s.calls);
    std::printf("openContent %-3s %8.1f MB/s   reference %8.1f MB/s (GCM alone %8.1f MB/s)\n", s.name,
                s.bytes / oursOpen / 1e6, s.bytes / refOpen / 1e6, s.bytes / refGcmOnly / 1e6);
    line(std::string("open_content_") + s.name, refOpen / oursOpen, 0.8);
    line(std::string("open_content_vs_gcm_only_") + s.name, refGcmOnly / oursOpen2, 0.8);
  }

  // A 23-byte name spans just two AES blocks, so per-call setup weighs far more here than in the
  // content runs.
  const std::string name = "holiday-photos-2024.jpg";
  std::string enc = crypt->encName(name);
  auto [oursEnc, refEnc] = race([&] { sink = static_cast<uint8_t>(crypt->encName(name)[0]); },
                                [&] { ref.hmacThenCtr(name); }, 20000);
  auto [oursDec, refDec] = race([&] { sink = static_cast<uint8_t>((*crypt->decName(enc))[0]); },
                                [&] { ref.hmacThenCtr(name); }, 20000);
  std::printf("encName %.0f/s   decName %.0f/s   reference HMAC+CTR %.0f/s\n", 1 / oursEnc, 1 / oursDec, 1 / refEnc);
  line("enc_name", refEnc / oursEnc, 0.5);
  line("dec_name", refDec / oursDec, 0.5);

  // ML-KEM-768 decapsulation with a parsed key (as X-Wing holds it), vs one X25519 agreement.
  uint8_t d[32] = {1}, z[32] = {2}, m[32] = {3};
  std::vector<uint8_t> ek(lv::e2ee::mlkem768::kEncapsKeySize), ct(lv::e2ee::mlkem768::kCiphertextSize);
  lv::e2ee::mlkem768::DecapsKey dk;
  lv::e2ee::mlkem768::keyGen(d, z, ek.data(), nullptr, &dk);
  uint8_t ss[32];
  (void)lv::e2ee::mlkem768::encaps(ek, m, ct.data(), ss);
  std::vector<uint8_t> seed(32, 9);
  auto xk = *lv::e2ee::xwingFromSeed(seed);
  uint8_t peerPriv[32] = {7}, peerPub[32];
  EVP_PKEY* peer = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, peerPriv, 32);
  // In: the room in peerPub; out: the length written.
  size_t pn = 32;
  EVP_PKEY_get_raw_public_key(peer, peerPub, &pn);
  EVP_PKEY_free(peer);
  auto [oursKem, refX] = race(
      [&] {
        (void)lv::e2ee::mlkem768::decaps(dk, ct, ss);
        sink = ss[0];
      },
      [&] {
        // Both key objects are built from raw bytes on every call, so their setup is part of the
        // agreement's time, while decaps gets a key parsed once beforehand.
        EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, xk.skX.data(), 32);
        EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub, 32);
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(priv, nullptr);
        uint8_t out[32];
        size_t n = 32;
        EVP_PKEY_derive_init(c);
        EVP_PKEY_derive_set_peer(c, pub);
        EVP_PKEY_derive(c, out, &n);
        EVP_PKEY_CTX_free(c);
        EVP_PKEY_free(pub);
        EVP_PKEY_free(priv);
        sink = out[0];
      },
      300, 5);
  std::printf("ML-KEM-768 decapsulations %.0f/s   X25519 agreements %.0f/s\n", 1 / oursKem, 1 / refX);
  line("mlkem768_decaps", refX / oursKem, 0.5);

  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  return 0;
}
