// SHA-256 of many messages side by side.
//
// The commitments hash millions of short messages: leaves, nodes, salts,
// the profile's values. One message at a time, the SHA extensions finish a
// block in about 50 ns and nothing else can run beside them. AVX-512 holds
// one 32-bit word of sixteen states in each register, so sixteen blocks of
// sixteen messages go through the rounds at once, about 20 ns a block.
//
// Each message walks its blocks through a cursor that points into the
// message where a whole block lies in one piece and copies (with the
// padding) where it does not. A lane whose message ends takes the next
// one; once too few lanes are left for the wide rounds to pay, the rest
// finish one at a time.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/base.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vemra {
namespace {

constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr size_t kBlock = 64;

// Where one message is in its blocks.
struct Cursor {
  const Sha256Message* message = nullptr;
  size_t piece = 0;
  size_t offset = 0;
  uint64_t bits = 0;     // the message's length with its start's, in bits
  bool padded = false;   // the 0x80 byte is out
  bool done = false;     // the last block (with the length) is out
};

Cursor cursorFor(const Sha256Message& m) {
  Cursor c;
  c.message = &m;
  uint64_t bytes = m.start ? m.start->absorbed : 0;
  for (std::string_view p : m.pieces) bytes += p.size();
  c.bits = bytes * 8;
  return c;
}

const std::array<uint32_t, 8>& startWords(const Sha256Message& m) { return m.start ? m.start->h : kInitial; }

// Where the cursor's next block comes from: 64 bytes whole in one piece,
// or runs of the pieces one after another from the block's start, then
// the padding. Moves the cursor past the block.
struct BlockPlan {
  const char* whole = nullptr;
  std::string_view runs[4];  // at most one of each piece
  size_t count = 0;          // of runs
  size_t bytes = 0;                      // in the runs
  bool mark = false;                     // the 0x80 byte follows the runs
  bool length = false;                   // the message's length ends the block
};

// Inlined into each way of hashing, where the plan lives in registers.
__attribute__((always_inline)) inline BlockPlan planBlock(Cursor& c) {
  const Sha256Pieces& pieces = c.message->pieces;
  while (c.piece < pieces.size() && c.offset == pieces[c.piece].size()) {
    ++c.piece;
    c.offset = 0;
  }
  BlockPlan b;
  if (c.piece < pieces.size() && pieces[c.piece].size() - c.offset >= kBlock) {
    b.whole = pieces[c.piece].data() + c.offset;
    c.offset += kBlock;
    return b;
  }
  while (b.bytes < kBlock && c.piece < pieces.size()) {
    std::string_view p = pieces[c.piece];
    const size_t take = std::min(kBlock - b.bytes, p.size() - c.offset);
    if (take > 0) b.runs[b.count++] = p.substr(c.offset, take);
    b.bytes += take;
    c.offset += take;
    if (c.offset == p.size()) {
      ++c.piece;
      c.offset = 0;
    }
  }
  if (b.bytes < kBlock) {
    b.mark = !c.padded;
    c.padded = true;
    b.length = b.bytes + (b.mark ? 1 : 0) <= kBlock - 8;
    c.done = b.length;
  }
  return b;
}

// The cursor's next block: in the message itself when it lies whole in
// one piece, else assembled in `scratch`.
const uint8_t* nextBlock(Cursor& c, uint8_t* scratch) {
  const BlockPlan b = planBlock(c);
  // A pointer into the piece, not a text: no length is read from it.
  if (b.whole) return reinterpret_cast<const uint8_t*>(b.whole);
  size_t n = 0;
  for (size_t k = 0; k < b.count; ++k) {
    std::memcpy(scratch + n, b.runs[k].data(), b.runs[k].size());
    n += b.runs[k].size();
  }
  if (b.mark) scratch[n++] = 0x80;
  std::memset(scratch + n, 0, kBlock - n);
  if (b.length) {
    for (int i = 0; i < 8; ++i) scratch[kBlock - 1 - i] = static_cast<uint8_t>(c.bits >> (8 * i));
  }
  return scratch;
}

void putDigest(const uint32_t* h, size_t stride, Digest& out) {
  for (size_t k = 0; k < 8; ++k) {
    uint32_t w = h[k * stride];
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);  // out is big-endian
    std::memcpy(out.data() + 4 * k, &w, 4);
  }
}

// The rest of a message from the state `h`, one block at a time.
void finishOne(Cursor& c, const uint32_t* h, size_t stride, Digest& out) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  for (size_t k = 0; k < 8; ++k) ctx.h[k] = h[k * stride];
  alignas(16) uint8_t scratch[kBlock];
  while (!c.done) SHA256_Transform(&ctx, nextBlock(c, scratch));
  putDigest(ctx.h, 1, out);
  Cleanse(scratch, sizeof scratch);
  Cleanse(&ctx, sizeof ctx);
}

void hashOneAtATime(std::span<const Sha256Message> messages, std::span<Digest> out) {
  for (size_t i = 0; i < messages.size(); ++i) {
    Cursor c = cursorFor(messages[i]);
    finishOne(c, startWords(messages[i]).data(), 1, out[i]);
  }
}

#if defined(__x86_64__)

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr size_t kLanes = 16;
// Below this many messages in flight the wide rounds cost more than
// hashing each alone.
constexpr size_t kWideFrom = 6;

#define VEMRA_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi")))
// The steps go into the one loop that runs them, so the states and blocks
// stay in registers between them.
#define VEMRA_WIDE_INLINE VEMRA_WIDE __attribute__((always_inline)) inline

// GCC 12 takes the undefined pass-through operand of its own unmasked
// AVX-512 intrinsics for an uninitialised read (its bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Rows become columns: r[i] word j moves to r[j] word i.
VEMRA_WIDE_INLINE void transpose(__m512i (&r)[16]) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // Each 128-bit quarter now holds four words of one column; the quarters
  // move into place in two steps.
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0xdd);
    t[i + 8] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0xdd);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0xdd);
    r[i + 4] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0x88);
    r[i + 12] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0xdd);
  }
}

// One block of each lane: state[k][lane] is word k of the lane's state,
// words[lane] the lane's block as big-endian words.
VEMRA_WIDE void compressLanes(__m512i (&state)[8], const uint32_t (&words)[kLanes][16]) {
  __m512i w[16];
  for (int t = 0; t < 16; ++t) w[t] = _mm512_load_si512(words[t]);
  transpose(w);
  __m512i a = state[0], b = state[1], c = state[2], d = state[3];
  __m512i e = state[4], f = state[5], g = state[6], h = state[7];
  // Unrolled, the schedule's words stay in registers and the state's
  // shift is renaming.
#pragma GCC unroll 64
  for (int t = 0; t < 64; ++t) {
    __m512i x;
    if (t < 16) {
      x = w[t];
    } else {
      const __m512i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const __m512i s0 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18),
                                                   _mm512_srli_epi32(w15, 3), 0x96);
      const __m512i s1 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19),
                                                   _mm512_srli_epi32(w2, 10), 0x96);
      x = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], s0), _mm512_add_epi32(w[(t - 7) & 15], s1));
      w[t & 15] = x;
    }
    const __m512i s1 =
        _mm512_ternarylogic_epi32(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), 0x96);
    const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xca);
    const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(h, s1),
                                        _mm512_add_epi32(ch, _mm512_add_epi32(x, _mm512_set1_epi32(kRound[t]))));
    const __m512i s0 =
        _mm512_ternarylogic_epi32(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), 0x96);
    const __m512i maj = _mm512_ternarylogic_epi32(a, b, c, 0xe8);
    h = g;
    g = f;
    f = e;
    e = _mm512_add_epi32(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm512_add_epi32(t1, _mm512_add_epi32(s0, maj));
  }
  state[0] = _mm512_add_epi32(state[0], a);
  state[1] = _mm512_add_epi32(state[1], b);
  state[2] = _mm512_add_epi32(state[2], c);
  state[3] = _mm512_add_epi32(state[3], d);
  state[4] = _mm512_add_epi32(state[4], e);
  state[5] = _mm512_add_epi32(state[5], f);
  state[6] = _mm512_add_epi32(state[6], g);
  state[7] = _mm512_add_epi32(state[7], h);
}

// The cursor's next block as big-endian words, put together in a
// register: pieces by masked loads (which never touch bytes past the
// mask) moved to their place in the block, then the padding. Assembling
// it in memory instead, the block's wide read would wait for the small
// stores before it.
VEMRA_WIDE_INLINE void nextWords(Cursor& c, uint32_t (&words)[16]) {
  const __m512i swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  const BlockPlan b = planBlock(c);
  __m512i block;
  if (b.whole) {
    block = _mm512_loadu_si512(b.whole);
  } else {
    const __m512i iota = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44,
                                         43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24,
                                         23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,
                                         1, 0);
    block = _mm512_setzero_si512();
    size_t n = 0;
    for (size_t k = 0; k < b.count; ++k) {
      const size_t take = b.runs[k].size();
      const __mmask64 m = take == kBlock ? ~__mmask64{0} : (__mmask64{1} << take) - 1;
      const __m512i v = _mm512_maskz_loadu_epi8(m, b.runs[k].data());
      const __m512i at = _mm512_sub_epi8(iota, _mm512_set1_epi8(static_cast<char>(n)));
      block = _mm512_or_si512(block, _mm512_maskz_permutexvar_epi8(m << n, at, v));
      n += take;
    }
    if (b.mark) block = _mm512_mask_mov_epi8(block, __mmask64{1} << n, _mm512_set1_epi8(static_cast<char>(0x80)));
    if (b.length) block = _mm512_mask_set1_epi64(block, 0x80, static_cast<long long>(__builtin_bswap64(c.bits)));
  }
  _mm512_store_si512(words, _mm512_shuffle_epi8(block, swap));
}

// A lane's state set to `h`, the others kept.
VEMRA_WIDE_INLINE void setLane(__m512i (&state)[8], size_t lane, const std::array<uint32_t, 8>& h) {
  const auto m = static_cast<__mmask16>(1u << lane);
  for (size_t k = 0; k < 8; ++k) state[k] = _mm512_mask_set1_epi32(state[k], m, static_cast<int>(h[k]));
}

VEMRA_WIDE_INLINE void storeState(const __m512i (&state)[8], uint32_t (&words)[8][kLanes]) {
  for (size_t k = 0; k < 8; ++k) _mm512_store_si512(words[k], state[k]);
}

VEMRA_WIDE void hashSideBySide(std::span<const Sha256Message> messages, std::span<Digest> out) {
  // The states stay in registers, word k of every lane in state[k]; a lane
  // is set by masked moves and read back after a store of them all, since
  // a wide read of narrow stores, or the reverse, waits for them.
  __m512i state[8];
  for (__m512i& r : state) r = _mm512_setzero_si512();
  alignas(64) uint32_t words[kLanes][16] = {};
  alignas(64) uint32_t ends[8][kLanes];
  Cursor cursors[kLanes];
  size_t of[kLanes];  // the message in each lane
  bool busy[kLanes] = {};
  size_t next = 0, in_flight = 0;

  auto take = [&](size_t lane) VEMRA_WIDE {
    busy[lane] = next < messages.size();
    if (!busy[lane]) return;
    of[lane] = next;
    cursors[lane] = cursorFor(messages[next]);
    setLane(state, lane, startWords(messages[next]));
    ++next;
    ++in_flight;
  };
  for (size_t lane = 0; lane < kLanes; ++lane) take(lane);

  while (in_flight >= kWideFrom) {
    bool ended = false;
    for (size_t lane = 0; lane < kLanes; ++lane) {
      if (!busy[lane]) continue;
      nextWords(cursors[lane], words[lane]);
      ended = ended || cursors[lane].done;
    }
    compressLanes(state, words);
    if (!ended) continue;
    storeState(state, ends);
    for (size_t lane = 0; lane < kLanes; ++lane) {
      if (!busy[lane] || !cursors[lane].done) continue;
      putDigest(&ends[0][lane], kLanes, out[of[lane]]);
      --in_flight;
      take(lane);
    }
  }
  storeState(state, ends);
  for (size_t lane = 0; lane < kLanes; ++lane) {
    if (busy[lane]) finishOne(cursors[lane], &ends[0][lane], kLanes, out[of[lane]]);
  }
  // The states and blocks are of private records and keys. (The registers
  // cannot be cleared from here: stores to a dead value are dropped.)
  Cleanse(ends, sizeof ends);
  Cleanse(words, sizeof words);
}

#pragma GCC diagnostic pop

bool sideBySideRuns() {
  static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vbmi");
  return wide;
}

#endif

}  // namespace

Sha256Midstate Sha256MidstateOf(std::span<const uint8_t, 64> block) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Transform(&ctx, block.data());
  Sha256Midstate m;
  for (size_t k = 0; k < 8; ++k) m.h[k] = ctx.h[k];
  m.absorbed = kBlock;
  Cleanse(&ctx, sizeof ctx);
  return m;
}

void Sha256Many(std::span<const Sha256Message> messages, std::span<Digest> out) {
#if defined(__x86_64__)
  if (messages.size() >= kWideFrom && sideBySideRuns()) return hashSideBySide(messages, out.first(messages.size()));
#endif
  hashOneAtATime(messages, out.first(messages.size()));
}

}  // namespace vemra
