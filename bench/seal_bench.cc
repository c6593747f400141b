// Sealing and opening in memory next to plain AES-256-GCM over the same
// 64 KiB chunks and next to SHA-256 alone, timed in the same iteration so
// that the ratio is measured on one machine state; sealing a file into a
// file next to copying it and to SHA-256 alone; Merkle leaf hashing in
// leaves per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/seal/hpke.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra {
namespace {

constexpr size_t kTotal = size_t{256} << 20;
constexpr size_t kChunk = seal::kChunkSize;

const std::array<uint8_t, 32>& benchKey() {
  static const std::array<uint8_t, 32> k = [] {
    std::array<uint8_t, 32> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7);
    return a;
  }();
  return k;
}

const std::string& plaintext() {
  static const std::string p = [] {
    std::string s(kTotal, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) >> 3);
    return s;
  }();
  return p;
}

// Writes into a buffer of fixed capacity, as a file in memory would.
Writer into(std::string* out) {
  return [out](std::string_view b) -> Status {
    out->append(b);
    return Ok();
  };
}

// Plain AES-256-GCM, chunk by chunk, each chunk with its own nonce and tag:
// the work the sealed stream cannot avoid.
void baselineSeal(const std::string& in, std::string& out, bool hash) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, benchKey().data(), nullptr);
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 32> aad{};
  out.resize(in.size() + (in.size() / kChunk + 1) * 16);
  uint8_t* o = reinterpret_cast<uint8_t*>(out.data());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (size_t off = 0, i = 0; off < in.size(); off += kChunk, ++i) {
    iv[10] = static_cast<uint8_t>(i);
    iv[9] = static_cast<uint8_t>(i >> 8);
    int n = 0;
    size_t len = std::min(kChunk, in.size() - off);
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(c, nullptr, &n, aad.data(), aad.size());
    EVP_EncryptUpdate(c, o, &n, reinterpret_cast<const uint8_t*>(in.data()) + off, static_cast<int>(len));
    EVP_EncryptFinal_ex(c, o + n, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + len);
    if (hash) EVP_DigestUpdate(md, o, len + 16);
    o += len + 16;
  }
  std::array<uint8_t, 32> d{};
  EVP_DigestFinal_ex(md, d.data(), nullptr);
  benchmark::DoNotOptimize(d);
  EVP_MD_CTX_free(md);
  EVP_CIPHER_CTX_free(c);
}

void baselineOpen(const std::string& sealed, size_t plain_size, std::string& out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, benchKey().data(), nullptr);
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 32> aad{};
  out.resize(plain_size);
  const uint8_t* s = reinterpret_cast<const uint8_t*>(sealed.data());
  uint8_t* o = reinterpret_cast<uint8_t*>(out.data());
  for (size_t off = 0, i = 0; off < plain_size; off += kChunk, ++i) {
    iv[10] = static_cast<uint8_t>(i);
    iv[9] = static_cast<uint8_t>(i >> 8);
    int n = 0;
    size_t len = std::min(kChunk, plain_size - off);
    EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(c, nullptr, &n, aad.data(), aad.size());
    EVP_DecryptUpdate(c, o + off, &n, s, static_cast<int>(len));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(s + len));
    if (EVP_DecryptFinal_ex(c, o + off + n, &n) != 1) abort();
    s += len + 16;
  }
  EVP_CIPHER_CTX_free(c);
}

double mbps(size_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

using Clock = std::chrono::steady_clock;

void BM_SealVsGcm(benchmark::State& state) {
  const std::string& in = plaintext();
  std::string out, base;
  out.reserve(kTotal + kTotal / kChunk * 16 + 4096);
  // One untimed pass first: every buffer's pages are then mapped, so the
  // timed passes measure the ciphers and not the kernel's page faults.
  baselineSeal(in, base, true);
  seal::Encrypt(into(&out), StringReader(in), FixedEntropy("1234567"), benchKey()).value();
  Clock::duration tSeal{}, tGcm{}, tGcmHash{}, tHash{};
  for (auto _ : state) {
    // SHA-256 alone over as many bytes as the sealed stream: with hashing
    // on its own thread, sealing should come close to it.
    auto h0 = Clock::now();
    benchmark::DoNotOptimize(Sha256(base));
    tHash += Clock::now() - h0;
    auto t0 = Clock::now();
    baselineSeal(in, base, false);
    auto t1 = Clock::now();
    baselineSeal(in, base, true);
    auto t2 = Clock::now();
    out.clear();
    auto r = seal::Encrypt(into(&out), StringReader(in), FixedEntropy("1234567"), benchKey());
    auto t3 = Clock::now();
    if (!r) state.SkipWithError(r.error().text().c_str());
    tGcm += t1 - t0;
    tGcmHash += t2 - t1;
    tSeal += t3 - t2;
  }
  size_t n = in.size() * state.iterations();
  state.counters["seal_MBps"] = mbps(n, tSeal);
  state.counters["gcm_MBps"] = mbps(n, tGcm);
  state.counters["gcm_sha256_MBps"] = mbps(n, tGcmHash);
  state.counters["seal_vs_gcm"] = mbps(n, tSeal) / mbps(n, tGcm);
  state.counters["seal_vs_gcm_sha256"] = mbps(n, tSeal) / mbps(n, tGcmHash);
  state.counters["sha256_MBps"] = mbps(n, tHash);
  state.counters["seal_vs_sha256"] = mbps(n, tSeal) / mbps(n, tHash);
}
BENCHMARK(BM_SealVsGcm)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_OpenVsGcm(benchmark::State& state) {
  const std::string& in = plaintext();
  std::string sealed, base, out;
  seal::Encrypt(into(&sealed), StringReader(in), FixedEntropy("1234567"), benchKey()).value();
  std::string plainSealed;
  baselineSeal(in, plainSealed, false);
  out.reserve(kTotal);
  baselineOpen(plainSealed, in.size(), base);
  seal::Decrypt(into(&out), StringReader(sealed), benchKey()).value();
  Clock::duration tOpen{}, tGcm{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    baselineOpen(plainSealed, in.size(), base);
    auto t1 = Clock::now();
    out.clear();
    Status s = seal::Decrypt(into(&out), StringReader(sealed), benchKey());
    auto t2 = Clock::now();
    if (!s) state.SkipWithError(s.error().text().c_str());
    tGcm += t1 - t0;
    tOpen += t2 - t1;
  }
  size_t n = in.size() * state.iterations();
  state.counters["open_MBps"] = mbps(n, tOpen);
  state.counters["gcm_MBps"] = mbps(n, tGcm);
  state.counters["open_vs_gcm"] = mbps(n, tOpen) / mbps(n, tGcm);
}
BENCHMARK(BM_OpenVsGcm)->Unit(benchmark::kMillisecond)->Iterations(4);

// Sealing a file into a file, as the package builder does (its records
// straight from work/records.jsonl into data.sealed), next to copying the
// same file (the reads and writes alone) and SHA-256 alone over the sealed
// bytes, in the same iteration. 64 MiB files, so that what the iterations
// write stays below the point where the kernel starts writing it back: that
// write-back, and other processes' on a shared machine, moves the file
// figures far more than the seal does.
void BM_SealFileVsCopyAndSha256(benchmark::State& state) {
  char tmpl[] = "/tmp/vemra-seal-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string dir = tmpl;
  const std::string_view in = std::string_view(plaintext()).substr(0, size_t{64} << 20);
  const std::string plain = dir + "/plain", sealed = dir + "/sealed", copy = dir + "/copy";
  {
    int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !WriteAll(fd, in)) std::abort();
    ::close(fd);
  }
  auto sealOnce = [&]() -> Result<seal::Sealed> {
    int src = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    int dst = ::open(sealed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    Result<seal::Sealed> r;
    {
      // Written behind the sealing, as the package builder writes.
      WriteBehind behind(FdWriter(dst));
      r = seal::Encrypt([&behind](std::string_view b) { return behind.Write(b); }, FdReader(src),
                        FixedEntropy("1234567"), benchKey());
      if (Status written = behind.Finish(); r && !written) r = Fail(written.error());
    }
    ::close(src);
    ::close(dst);
    return r;
  };
  auto copyOnce = [&] {
    int src = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    int dst = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::string buf(kChunk, '\0');
    for (;;) {
      ssize_t n = ::read(src, buf.data(), buf.size());
      if (n <= 0) break;
      if (!WriteAll(dst, std::string_view(buf.data(), static_cast<size_t>(n)))) std::abort();
    }
    ::close(src);
    ::close(dst);
  };
  std::string sealedBytes;
  seal::Encrypt(into(&sealedBytes), StringReader(in), FixedEntropy("1234567"), benchKey()).value();
  (void)sealOnce();
  copyOnce();
  Clock::duration tSeal{}, tCopy{}, tHash{};
  for (auto _ : state) {
    // Fresh files: truncating the last ones would time the freeing of
    // their pages.
    ::unlink(sealed.c_str());
    ::unlink(copy.c_str());
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(Sha256(sealedBytes));
    auto t1 = Clock::now();
    copyOnce();
    auto t2 = Clock::now();
    auto r = sealOnce();
    auto t3 = Clock::now();
    if (!r) state.SkipWithError(r.error().text().c_str());
    tHash += t1 - t0;
    tCopy += t2 - t1;
    tSeal += t3 - t2;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  size_t n = in.size() * state.iterations();
  state.counters["seal_MBps"] = mbps(n, tSeal);
  state.counters["copy_MBps"] = mbps(n, tCopy);
  state.counters["sha256_MBps"] = mbps(n, tHash);
  state.counters["seal_vs_sha256"] = mbps(n, tSeal) / mbps(n, tHash);
  state.counters["seal_vs_copy"] = mbps(n, tSeal) / mbps(n, tCopy);
}
BENCHMARK(BM_SealFileVsCopyAndSha256)->Unit(benchmark::kMillisecond)->Iterations(8);

// Salt, leaf and tree step per record, as the package builder does it.
void BM_MerkleLeaf(benchmark::State& state) {
  std::array<uint8_t, 32> salt_key{};
  std::string record(static_cast<size_t>(state.range(0)), 'r');
  commit::Builder b;
  uint64_t i = 0;
  for (auto _ : state) {
    Digest leaf = commit::Leaf(commit::Salt(salt_key, "dataset-1", i++), record);
    b.Add(leaf);
  }
  benchmark::DoNotOptimize(b.Root());
  state.counters["leaves_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MerkleLeaf)->Arg(100)->Arg(1000);

// The RFC 7748 1,000,000-step value: too slow for a sanitized unit test.
void BM_X25519Iterated(benchmark::State& state) {
  for (auto _ : state) {
    std::array<uint8_t, 32> k{}, u{};
    k[0] = u[0] = 9;
    for (int i = 0; i < 1000000; ++i) {
      auto next = seal::detail::X25519(k, u).value();
      u = k;
      std::copy_n(next.data(), 32, k.data());
    }
    if (HexEncode(k) != "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424") {
      state.SkipWithError("X25519 1,000,000 iterations: wrong value");
    }
  }
}
BENCHMARK(BM_X25519Iterated)->Unit(benchmark::kSecond)->Iterations(1);

// Opening with nothing written: the cost of the stream without its
// destination's copy.
void BM_OpenDiscard(benchmark::State& state) {
  const std::string& in = plaintext();
  std::string sealed;
  seal::Encrypt(into(&sealed), StringReader(in), FixedEntropy("1234567"), benchKey()).value();
  for (auto _ : state) {
    Status s = seal::Decrypt(DiscardWriter(), StringReader(sealed), benchKey());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_OpenDiscard)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
}  // namespace vemra

BENCHMARK_MAIN();
