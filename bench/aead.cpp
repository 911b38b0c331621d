// The TLS 1.3 record ciphers' cost on this CPU, through the OpenSSL the
// build links: figures, not a test. On the router (a MIPS core without AES
// instructions, OpenSSL's portable C code) this decides which cipher the
// client should list first; run it there under qemu-mipsel -cpu 24KEc
// (build-mipsel/bench/bench_aead).
//
// Each round seals RECORDS records of 16 KiB (a full TLS record) with each
// cipher, interleaved; the report is MiB/s per cipher (median, min and max
// over the rounds) and each median as a ratio to AES-128-GCM's in the same
// run.
//
// Usage: bench_aead [rounds] [records]   (defaults 7 and 64)

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Cipher {
  const char* name;
  const EVP_CIPHER* (*get)();
  std::vector<double> mibps;
};

// Seconds to seal `records` records of `len` bytes, or a negative value on
// an OpenSSL failure.
double seal(const EVP_CIPHER* cipher, int records, std::vector<unsigned char>& buf) {
  unsigned char key[32] = {1};
  unsigned char iv[12] = {2};
  unsigned char tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return -1;
  auto t0 = std::chrono::steady_clock::now();
  bool ok = true;
  for (int r = 0; r < records && ok; ++r) {
    iv[11] = static_cast<unsigned char>(r);
    int n = 0;
    ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &n, iv, 5) == 1 &&  // the record header as AAD
         EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, buf.data() + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag) == 1;
  }
  auto t1 = std::chrono::steady_clock::now();
  EVP_CIPHER_CTX_free(ctx);
  return ok ? std::chrono::duration<double>(t1 - t0).count() : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int records = argc > 2 ? std::atoi(argv[2]) : 64;
  if (rounds < 1 || records < 1) {
    std::fprintf(stderr, "usage: bench_aead [rounds] [records]\n");
    return 2;
  }
  std::vector<Cipher> ciphers = {
      {"AES-128-GCM", EVP_aes_128_gcm, {}},
      {"AES-256-GCM", EVP_aes_256_gcm, {}},
      {"ChaCha20-Poly1305", EVP_chacha20_poly1305, {}},
  };
  std::vector<unsigned char> buf(16384, 0x5a);
  const double mib = records * buf.size() / 1048576.0;
  for (int round = 0; round < rounds; ++round) {
    for (Cipher& c : ciphers) {
      double s = seal(c.get(), records, buf);
      if (s <= 0) {
        std::fprintf(stderr, "bench_aead: %s failed\n", c.name);
        return 1;
      }
      c.mibps.push_back(mib / s);
    }
  }
  const double base = median(ciphers[0].mibps);
  std::printf("%d rounds of %d records of 16 KiB each\n", rounds, records);
  std::printf("%-18s %10s %10s %10s %8s\n", "cipher", "MiB/s", "min", "max", "ratio");
  for (const Cipher& c : ciphers) {
    double m = median(c.mibps);
    auto [lo, hi] = std::minmax_element(c.mibps.begin(), c.mibps.end());
    std::printf("%-18s %10.2f %10.2f %10.2f %8.2f\n", c.name, m, *lo, *hi, m / base);
  }
  return 0;
}
