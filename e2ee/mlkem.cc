/*
 * Does the ML-KEM-768 arithmetic and the key generation, encapsulation and decapsulation built on
 * it. Hash output is sampled into a public matrix and small secret vectors, ntt moves those into
 * the domain where mulAcc multiplies them, and compress with encodePoly turns results into bytes.
 * Coefficients stay in [0, q) between the helpers, because csubq can finish a sum only when both
 * terms are already reduced. Decapsulation encrypts again with coins derived from the decrypted
 * message and compares, so pkeEncrypt must be fully determined by its arguments.
 */
#include "e2ee/mlkem.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "e2ee/digest.h"

namespace lv::e2ee::mlkem768 {
namespace {

constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;                 // one polynomial at 12 bits per coefficient
constexpr size_t kVecBytes = kK * kPolyBytes;      // 1152
constexpr size_t kU = kK * 32 * kDu;               // 960 bytes of compressed u
// Rounded down, so a quotient estimated with it can be too small but never too large.
constexpr uint32_t kBarrett = 1290167;             // floor(2^32 / q)

// 1184 is the packed vector plus the 32-byte rho, 1088 is 960 + 128, and the 96 in the last sum is
// rho, H(ek) and z.
static_assert(kVecBytes + 32 == kEncapsKeySize);
static_assert(kU + 32 * kDv == kCiphertextSize);
static_assert(2 * kVecBytes + 96 == kDecapsKeySize);

// Keeps the optimiser from turning mask arithmetic back into branches.
inline uint32_t barrier(uint32_t x) {
  // The empty asm claims to change x, so the compiler can assume nothing about its value
  // afterwards.
  asm("" : "+r"(x));
  return x;
}

// r < 2q  ->  r mod q, without a branch.
inline uint16_t csubq(uint32_t r) {
  r -= kQ;
  // When r < q the subtraction wraps and sets bit 31, which becomes an all-ones mask that adds q
  // back: 5 stays 5, while 3330 becomes 1 with a zero mask.
  r += barrier(0u - (r >> 31)) & kQ;
  return static_cast<uint16_t>(r);
}

// Any 32-bit x  ->  x mod q (Barrett: the estimate is low by at most one q).
inline uint16_t reduce(uint32_t x) {
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(x) * kBarrett) >> 32);
  // For x = 3329 the estimate t is 0, leaving 3329, and csubq takes off the missing q to give 0.
  return csubq(x - t * kQ);
}

// floor(n / q) for n < 2^31, without a division instruction of data-dependent latency.
inline uint32_t divq(uint32_t n) {
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(n) * kBarrett) >> 32);
  uint32_t r = n - t * kQ;
  // Adds the one the estimate may lack: for n = 3329, t is 0 and r is 3329, so r - q has bit 31
  // clear and the result is 1.
  return t + (((r - kQ) >> 31) ^ 1u);
}

// round(2^d * x / q) mod 2^d. q is odd, so the exact half never occurs and +floor(q/2) rounds.
inline uint16_t compress(uint16_t x, int d) {
  // The mask wraps values just below q round to 0. With d = 1, x = 833 to 2496 gives 1 and
  // everything else gives 0; 3328 divides to 2, which the mask turns into 0.
  return static_cast<uint16_t>(divq((static_cast<uint32_t>(x) << d) + kQ / 2) & ((1u << d) - 1));
}

// round(q * y / 2^d), halves rounded up.
inline uint16_t decompress(uint16_t y, int d) {
  // A message bit of 1 with d = 1 becomes (3329 + 1) >> 1 = 1665, about half of q, the point
  // furthest from 0.
  return static_cast<uint16_t>((kQ * y + (1u << (d - 1))) >> d);
}

// A plain loop is enough: exponents stay at or below 255 and the tables are built at compile time.
constexpr uint32_t powmod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; i++) r = r * b % kQ;
  return r;
}

constexpr uint32_t bitrev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; b++) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

// Bit-reversed order lets ntt read the table front to back and invNtt back to front. Entry 1 is
// 17^64 because bitrev7(1) is 64; entry 0 is not used by either transform.
constexpr auto kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; i++) z[i] = static_cast<uint16_t>(powmod(17, bitrev7(i)));
  return z;
}();

// Entry i is the value that X squared stands for in pair i of mulAcc.
constexpr auto kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; i++) g[i] = static_cast<uint16_t>(powmod(17, 2 * bitrev7(i) + 1));
  return g;
}();

static_assert(kZetas[1] == 1729 && kGammas[0] == 17);

// Works in place through seven layers, using 1 + 2 + ... + 64 = 127 roots. It stops at length 2,
// so the result is 128 polynomials of degree one rather than 256 separate values.
void ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      uint32_t zeta = kZetas[k++];
      for (int j = start; j < start + len; j++) {
        uint16_t t = reduce(zeta * f[j + len]);
        // The upper half is written first because it needs the old f[j]; adding q before
        // subtracting t keeps the value from going below zero.
        f[j + len] = csubq(f[j] + kQ - t);
        f[j] = csubq(f[j] + t);
      }
    }
  }
}

// Undoes ntt layer by layer in reverse order, so the root index must run down from 127 in step
// with the blocks.
void invNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      uint32_t zeta = kZetas[k--];
      for (int j = start; j < start + len; j++) {
        uint16_t t = f[j];
        f[j] = csubq(t + f[j + len]);
        // Taking the difference as upper minus lower supplies the minus sign needed to use a
        // forward root in place of its inverse.
        f[j + len] = reduce(zeta * (f[j + len] + kQ - t));
      }
    }
  }
  // Each of the seven layers doubles the values, so 2^7 must be divided out: 128 * 3303 = 422784 =
  // 127 * 3329 + 1.
  for (auto& c : f) c = reduce(c * 3303u);  // 3303 = 128^-1 mod q
}

// acc += f * g in the NTT domain (pairs of coefficients are degree-one polynomials).
void mulAcc(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; i++) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // The inner reduce is needed for range: a1 * b1 * gamma could pass 2^32, whereas the sum of
    // two products of reduced values stays near 22 million.
    uint16_t c0 = reduce(a0 * b0 + reduce(a1 * b1) * static_cast<uint32_t>(kGammas[i]));
    uint16_t c1 = reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = csubq(acc[2 * i] + c0);
    acc[2 * i + 1] = csubq(acc[2 * i + 1] + c1);
  }
}

void add(Poly& f, const Poly& g) {
  for (int i = 0; i < 256; i++) f[i] = csubq(f[i] + g[i]);
}

// Packs D bits per coefficient, lowest bits first, into exactly 32 * D bytes. Inputs must be below
// 2^D, since spare high bits would run into the next coefficient. With D = 4, the coefficients 1
// and 2 make the byte 0x21.
template <int D>
void encodePoly(const Poly& f, uint8_t* out) {
  uint64_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < 256; i++) {
    acc |= static_cast<uint64_t>(f[i]) << bits;
    bits += D;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Reverses encodePoly and reads exactly 32 * D bytes. With D = 12 a result can reach 4095, so
// callers must reduce it or refuse it.
template <int D>
void decodePoly(const uint8_t* in, Poly& f) {
  uint64_t acc = 0;
  int bits = 0;
  size_t p = 0;
  for (int i = 0; i < 256; i++) {
    while (bits < D) {
      acc |= static_cast<uint64_t>(in[p++]) << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

// ByteDecode_12 with its reduction mod q (values are below 4096 < 2q).
void decode12(const uint8_t* in, Poly& f) {
  decodePoly<12>(in, f);
  for (auto& c : f) c = csubq(c);
}

// SampleNTT(rho || j || i): rejection sampling over public data, so branching is fine.
void sampleNtt(const uint8_t rho[32], uint8_t j, uint8_t i, Poly& out) {
  const uint8_t ji[2] = {j, i};
  // 504 bytes give 336 candidates, of which 3329 in 4096 pass, about 273 on average for the 256
  // needed.
  std::vector<uint8_t> buf(3 * 168);
  shake128({Bytes(rho, 32), Bytes(ji, 2)}, buf.data(), buf.size());
  size_t pos = 0;
  int n = 0;
  while (n < 256) {
    if (pos + 3 > buf.size()) {  // rare: squeeze a longer stream; its prefix is unchanged
      buf.resize(buf.size() * 2);
      shake128({Bytes(rho, 32), Bytes(ji, 2)}, buf.data(), buf.size());
    }
    // Three bytes hold two 12-bit candidates: 0x01 0x23 0x45 gives 0x301 and 0x452.
    uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) out[n++] = d1;
    // The first candidate may just have filled the last place, hence the second check of n.
    if (d2 < kQ && n < 256) out[n++] = d2;
  }
}

// The column index goes into the hash before the row index; swapping them would produce the
// transposed matrix and keys that do not interoperate.
void sampleMatrix(const uint8_t rho[32], std::array<std::array<Poly, 3>, 3>& a) {
  for (int i = 0; i < kK; i++)
    for (int j = 0; j < kK; j++) sampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
}

// SamplePolyCBD_2(PRF_2(s, n)).
void sampleCbd(const uint8_t s[32], uint8_t n, Poly& f) {
  uint8_t b[128];
  shake256({Bytes(s, 32), Bytes(&n, 1)}, b, sizeof b);
  for (int i = 0; i < 256; i++) {
    // Each coefficient uses one nibble, the low one first, so 128 bytes serve all 256.
    uint32_t bits = (b[i / 2] >> (4 * (i & 1))) & 0x0f;
    uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    // The difference of two bit pairs lies in -2 to 2 and is stored mod q: nibble 0b0111 gives 1,
    // and 0b1100 gives 3327 for -2.
    f[i] = csubq(x + kQ - y);
  }
  OPENSSL_cleanse(b, sizeof b);
}

// K-PKE.Encrypt with the public key already parsed.
void pkeEncrypt(const PolyVec& tHat, const std::array<std::array<Poly, 3>, 3>& aHat,
                const uint8_t m[32], const uint8_t r[32], uint8_t ct[kCiphertextSize]) {
  // The counter gives each polynomial its own hash input: 0 to 2 for y, 3 to 5 for e1 and 6 for
  // e2. Changing the order changes the ciphertext.
  uint8_t n = 0;
  PolyVec y, e1;
  Poly e2;
  for (auto& p : y) sampleCbd(r, n++, p);
  for (auto& p : e1) sampleCbd(r, n++, p);
  sampleCbd(r, n++, e2);
  for (auto& p : y) ntt(p);

  for (int i = 0; i < kK; i++) {
    Poly u{};
    // The indices are swapped on purpose: u needs the transpose of the matrix keyGen multiplied
    // by.
    for (int j = 0; j < kK; j++) mulAcc(u, aHat[j][i], y[j]);
    invNtt(u);
    // The noise was never transformed, so it can be added only after invNtt.
    add(u, e1[i]);
    for (auto& c : u) c = compress(c, kDu);
    encodePoly<kDu>(u, ct + i * 32 * kDu);
  }

  Poly v{};
  for (int i = 0; i < kK; i++) mulAcc(v, tHat[i], y[i]);
  invNtt(v);
  add(v, e2);
  for (int i = 0; i < 256; i++) {
    uint16_t bit = (m[i / 8] >> (i % 8)) & 1;
    // Adds 0 or 1665 by arithmetic, so the secret message bit selects no branch.
    v[i] = csubq(v[i] + decompress(bit, 1));
  }
  for (auto& c : v) c = compress(c, kDv);
  encodePoly<kDv>(v, ct + kU);

  OPENSSL_cleanse(y.data(), sizeof y);
  OPENSSL_cleanse(e1.data(), sizeof e1);
  OPENSSL_cleanse(e2.data(), sizeof e2);
}

// Computes v minus the product of s and u, which leaves each message bit as a value near 0 or near
// 1665 plus small noise. Rounding to one bit removes the noise.
void pkeDecrypt(const PolyVec& sHat, const uint8_t ct[kCiphertextSize], uint8_t m[32]) {
  Poly acc{};
  for (int i = 0; i < kK; i++) {
    Poly u;
    decodePoly<kDu>(ct + i * 32 * kDu, u);
    for (auto& c : u) c = decompress(c, kDu);
    ntt(u);
    mulAcc(acc, sHat[i], u);
  }
  invNtt(acc);
  Poly v;
  decodePoly<kDv>(ct + kU, v);
  // The loop below only ORs bits in, so m has to start at zero.
  std::memset(m, 0, 32);
  for (int i = 0; i < 256; i++) {
    uint16_t w = csubq(decompress(v[i], kDv) + kQ - acc[i]);
    m[i / 8] |= static_cast<uint8_t>(compress(w, 1) << (i % 8));
  }
  OPENSSL_cleanse(acc.data(), sizeof acc);
}

// All-ones when a == b, else zero; reads every byte.
uint8_t equalMask(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= static_cast<uint32_t>(a[i] ^ b[i]);
  uint32_t eq = barrier((acc - 1) >> 31);  // 1 only when acc == 0
  return static_cast<uint8_t>(0u - eq);
}

Error checkEncapsKey(std::span<const uint8_t> ek, PolyVec& tHat) {
  if (ek.size() != kEncapsKeySize) return Error::msg("mlkem768: bad encapsulation key length");
  for (int i = 0; i < kK; i++) {
    // Uses the raw decoder, not decode12, because reduction would hide the out-of-range values
    // this check looks for. The early return is fine as the key is public.
    decodePoly<12>(ek.data() + i * kPolyBytes, tHat[i]);
    for (uint16_t c : tHat[i]) {
      if (c >= kQ) return Error::msg("mlkem768: encapsulation key fails the modulus check");
    }
  }
  return {};
}

}  // namespace

// Only sHat and z are secret here; the other members can be derived from the public key. Each copy
// of a key wipes its own storage.
DecapsKey::~DecapsKey() {
  OPENSSL_cleanse(sHat.data(), sizeof sHat);
  OPENSSL_cleanse(z.data(), sizeof z);
}

void keyGen(const uint8_t d[32], const uint8_t z[32], uint8_t* ek, uint8_t* dk, DecapsKey* key) {
  DecapsKey k;
  uint8_t rhoSigma[64];
  const uint8_t kk = kK;
  // The hash covers d followed by the byte 3; its first half is the public matrix seed and its
  // second half seeds the secrets.
  sha3_512({Bytes(d, 32), Bytes(&kk, 1)}, rhoSigma);
  const uint8_t* rho = rhoSigma;
  const uint8_t* sigma = rhoSigma + 32;

  sampleMatrix(rho, k.aHat);
  uint8_t n = 0;
  PolyVec e;
  for (auto& p : k.sHat) sampleCbd(sigma, n++, p);
  for (auto& p : e) sampleCbd(sigma, n++, p);
  for (auto& p : k.sHat) ntt(p);
  for (auto& p : e) ntt(p);
  for (int i = 0; i < kK; i++) {
    // Starting from the transformed error and adding the products gives t = A * s + e without
    // leaving the NTT domain.
    Poly t = e[i];
    for (int j = 0; j < kK; j++) mulAcc(t, k.aHat[i][j], k.sHat[j]);
    k.tHat[i] = t;
    encodePoly<12>(t, k.ek.data() + i * kPolyBytes);
  }
  std::memcpy(k.ek.data() + kVecBytes, rho, 32);
  sha3_256({Bytes(k.ek.data(), k.ek.size())}, k.h.data());
  std::memcpy(k.z.data(), z, 32);

  if (ek) std::memcpy(ek, k.ek.data(), kEncapsKeySize);
  if (dk) {
    for (int i = 0; i < kK; i++) encodePoly<12>(k.sHat[i], dk + i * kPolyBytes);
    // The layout is s at 0, ek at 1152, H(ek) at 2336 and z at 2368; parseDecapsKey reads the same
    // offsets.
    std::memcpy(dk + kVecBytes, k.ek.data(), kEncapsKeySize);
    std::memcpy(dk + kVecBytes + kEncapsKeySize, k.h.data(), 32);
    std::memcpy(dk + kVecBytes + kEncapsKeySize + 32, z, 32);
  }
  if (key) *key = k;
  OPENSSL_cleanse(rhoSigma, sizeof rhoSigma);
  OPENSSL_cleanse(e.data(), sizeof e);
}

Error encaps(std::span<const uint8_t> ek, const uint8_t m[32], uint8_t ct[kCiphertextSize],
             uint8_t ss[kSharedSize]) {
  PolyVec tHat;
  // A refused key returns before ct or ss is written.
  if (Error e = checkEncapsKey(ek, tHat)) return e;
  std::array<std::array<Poly, 3>, 3> aHat;
  sampleMatrix(ek.data() + kVecBytes, aHat);
  uint8_t h[32], kr[64];
  sha3_256({ek}, h);
  // Hashing H(ek) in with m ties the result to this key. The first half of kr is the shared secret
  // and the second half the encryption coins.
  sha3_512({Bytes(m, 32), Bytes(h, 32)}, kr);
  pkeEncrypt(tHat, aHat, m, kr + 32, ct);
  std::memcpy(ss, kr, 32);
  OPENSSL_cleanse(kr, sizeof kr);
  return {};
}

Error parseDecapsKey(std::span<const uint8_t> dk, DecapsKey* key) {
  if (dk.size() != kDecapsKeySize) return Error::msg("mlkem768: bad decapsulation key length");
  const uint8_t* ek = dk.data() + kVecBytes;
  const uint8_t* h = ek + kEncapsKeySize;
  uint8_t hh[32];
  sha3_256({Bytes(ek, kEncapsKeySize)}, hh);
  // Checked before anything is stored, so a failure leaves *key as it was.
  if (equalMask(hh, h, 32) != 0xff) return Error::msg("mlkem768: decapsulation key fails the hash check");
  for (int i = 0; i < kK; i++) {
    decode12(dk.data() + i * kPolyBytes, key->sHat[i]);
    decode12(ek + i * kPolyBytes, key->tHat[i]);
  }
  std::memcpy(key->ek.data(), ek, kEncapsKeySize);
  std::memcpy(key->h.data(), h, 32);
  std::memcpy(key->z.data(), h + 32, 32);
  sampleMatrix(ek + kVecBytes, key->aHat);
  return {};
}

// A ciphertext that fails the comparison is not reported as an error: the caller gets a secret
// derived from z and ct instead, and learns of the mismatch only when that secret does not work.
Error decaps(const DecapsKey& key, std::span<const uint8_t> ct, uint8_t ss[kSharedSize]) {
  if (ct.size() != kCiphertextSize) return Error::msg("mlkem768: bad ciphertext length");
  uint8_t m[32], kr[64], kBar[32];
  uint8_t ct2[kCiphertextSize];
  pkeDecrypt(key.sHat, ct.data(), m);
  sha3_512({Bytes(m, 32), Bytes(key.h.data(), 32)}, kr);
  // Computed whether or not it will be used, so the work done does not reveal the outcome.
  shake256({Bytes(key.z.data(), 32), ct}, kBar, 32);
  pkeEncrypt(key.tHat, key.aHat, m, kr + 32, ct2);
  uint8_t keep = equalMask(ct.data(), ct2, kCiphertextSize);
  for (int i = 0; i < 32; i++) {
    // keep is 0xff or 0, so each byte comes wholly from kr or wholly from kBar.
    ss[i] = static_cast<uint8_t>((kr[i] & keep) | (kBar[i] & static_cast<uint8_t>(~keep)));
  }
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(kBar, sizeof kBar);
  return {};
}

Error decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct, uint8_t ss[kSharedSize]) {
  // Tested first to avoid hashing and matrix sampling for a ciphertext that cannot be accepted.
  if (ct.size() != kCiphertextSize) return Error::msg("mlkem768: bad ciphertext length");
  DecapsKey key;
  if (Error e = parseDecapsKey(dk, &key)) return e;
  return decaps(key, ct, ss);
}

}  // namespace lv::e2ee::mlkem768
