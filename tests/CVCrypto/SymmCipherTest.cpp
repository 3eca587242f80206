// The software cipher dispatch: its errors (nothing written, the vector kept), the key rules of
// triple DES, chains continued over calls, keys and directions switched between calls and threads, and
// no copy of a key left behind by a call.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "CVCrypto/HashVectorFile.h"
#include "CVCrypto/SymmCipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encrypts with the lengths taken from the vectors and sizes out like in, as the dispatch adds no
// padding. A null iv means ECB; otherwise the call runs CBC and updates the vector in place.
CVRV Enc(stdAlgID alg, const Bytes& key, const Bytes& in, Bytes& out, uint8_t* iv = nullptr) {
  uint32_t keyLen = static_cast<uint32_t>(key.size()), len = static_cast<uint32_t>(in.size());
  out.resize(in.size());
  return SymmEncrypt(&alg, key.data(), &keyLen, in.data(), &len, out.data(), iv);
}

// The counterpart of Enc. Here too iv is changed, so a caller who wants to decrypt what it has
// just encrypted must pass the starting vector again.
CVRV Dec(stdAlgID alg, const Bytes& key, const Bytes& in, Bytes& out, uint8_t* iv = nullptr) {
  uint32_t keyLen = static_cast<uint32_t>(key.size()), len = static_cast<uint32_t>(in.size());
  out.resize(in.size());
  return SymmDecrypt(&alg, key.data(), &keyLen, in.data(), &len, out.data(), iv);
}

// Repeatable test bytes: seed 1 gives 1, 38, 75 and so on modulo 256. As 37 is odd, no value
// repeats within 256 bytes.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i);
  return b;
}

TEST(SymmCipher, ErrorsWriteNothingAndKeepTheVector) {
  // The first nine rows pair an algorithm with a key or data length it refuses, such as 12 bytes
  // of data for 0x101. The last six name identifiers the dispatch does not serve, with data in
  // whole multiples of 8, so the identifier alone decides.
  const struct {
    stdAlgID alg;
    uint32_t keyLen, len;
    CVRV expected;
  } cases[] = {
      {0x101, 8, 12, CVR_INVALID_PARAMETER}, {0x10A, 16, 24, CVR_INVALID_PARAMETER},
      {0x103, 24, 7, CVR_INVALID_PARAMETER}, {0x102, 16, 9, CVR_INVALID_PARAMETER},
      {0x101, 7, 8, CVR_INVALID_PARAMETER},  {0x10A, 15, 16, CVR_INVALID_PARAMETER},
      {0x103, 25, 8, CVR_INVALID_PARAMETER}, {0x102, 32, 8, CVR_INVALID_PARAMETER},
      {0x101, 0, 8, CVR_INVALID_PARAMETER},  {0x109, 16, 16, CVR_NOT_SUPPORTED},
      {0x10B, 16, 16, CVR_NOT_SUPPORTED},    {0x10C, 16, 16, CVR_NOT_SUPPORTED},
      {0x000, 8, 8, CVR_NOT_SUPPORTED},      {0x201, 8, 8, CVR_NOT_SUPPORTED},
      {0x405, 16, 16, CVR_NOT_SUPPORTED},
  };
  // Longer than any length in the table (32 for keys, 24 for data), so even a row accepted by
  // mistake would read inside the buffers.
  const Bytes key = Pattern(40, 1), in = Pattern(32, 2);
  for (const auto& c : cases) {
    for (int encrypt = 0; encrypt < 2; ++encrypt) {
      for (int withIV = 0; withIV < 2; ++withIV) {
        SCOPED_TRACE(testing::Message() << std::hex << "alg " << c.alg << std::dec << " key " << c.keyLen << " len "
                                        << c.len << (encrypt ? " encrypt" : " decrypt") << (withIV ? " CBC" : " ECB"));
        // Fill values that any write would disturb; the checks below compare the buffers whole,
        // beyond the stated length too.
        Bytes out(32, 0xEE), iv(16, 0x5A);
        stdAlgID alg = c.alg;
        uint32_t keyLen = c.keyLen, len = c.len;
        uint8_t* pIV = withIV ? iv.data() : nullptr;
        CVRV rv = encrypt ? SymmEncrypt(&alg, key.data(), &keyLen, in.data(), &len, out.data(), pIV)
                          : SymmDecrypt(&alg, key.data(), &keyLen, in.data(), &len, out.data(), pIV);
        EXPECT_EQ(rv, c.expected);
        EXPECT_EQ(out, Bytes(32, 0xEE));
        EXPECT_EQ(iv, Bytes(16, 0x5A));
      }
    }
  }
}

// One argument at a time is null, three through encryption and three through decryption. The
// vector is not among them, since null there selects ECB.
TEST(SymmCipher, NullPointersAreRefused) {
  const Bytes key = Pattern(24, 3), in = Pattern(16, 4);
  Bytes out(16, 0xEE);
  stdAlgID alg = CV_ALGID_3DES;
  uint32_t keyLen = 24, len = 16;
  EXPECT_EQ(SymmEncrypt(nullptr, key.data(), &keyLen, in.data(), &len, out.data(), nullptr), CVR_INVALID_PARAMETER);
  EXPECT_EQ(SymmEncrypt(&alg, nullptr, &keyLen, in.data(), &len, out.data(), nullptr), CVR_INVALID_PARAMETER);
  EXPECT_EQ(SymmEncrypt(&alg, key.data(), nullptr, in.data(), &len, out.data(), nullptr), CVR_INVALID_PARAMETER);
  EXPECT_EQ(SymmDecrypt(&alg, key.data(), &keyLen, nullptr, &len, out.data(), nullptr), CVR_INVALID_PARAMETER);
  EXPECT_EQ(SymmDecrypt(&alg, key.data(), &keyLen, in.data(), nullptr, out.data(), nullptr), CVR_INVALID_PARAMETER);
  EXPECT_EQ(SymmDecrypt(&alg, key.data(), &keyLen, in.data(), &len, nullptr, nullptr), CVR_INVALID_PARAMETER);
  EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST(SymmCipher, ZeroLengthDoesNothing) {
  for (stdAlgID alg : {CV_ALGID_DES, CV_ALGID_3DES_112, CV_ALGID_3DES, CV_ALGID_SM4}) {
    Bytes iv(16, 0x5A), out;
    // The data pointers of empty vectors may be null, so a length of 0 has to be accepted without
    // the refusal that null buffers get otherwise.
    EXPECT_EQ(Enc(alg, Pattern(24, 5), Bytes(), out, iv.data()), CVR_OK);
    EXPECT_EQ(Dec(alg, Pattern(24, 5), Bytes(), out, iv.data()), CVR_OK);
    EXPECT_EQ(iv, Bytes(16, 0x5A));
  }
}

TEST(SymmCipher, TripleDesKeyForms) {
  const Bytes k1 = Pattern(8, 10), k2 = Pattern(8, 20), in = Pattern(40, 6);
  // Built up below to K1 K2, K1 K2 K1 and K1 K1 K1.
  Bytes k12 = k1, k121 = k1, k111 = k1;
  k12.insert(k12.end(), k2.begin(), k2.end());
  k121.insert(k121.end(), k2.begin(), k2.end());
  k121.insert(k121.end(), k1.begin(), k1.end());
  k111.insert(k111.end(), k1.begin(), k1.end());
  k111.insert(k111.end(), k1.begin(), k1.end());
  Bytes a, b, c, d, e;
  // A 16-byte key is K1 K2 K1, under either identifier.
  ASSERT_EQ(Enc(CV_ALGID_3DES_112, k12, in, a), CVR_OK);
  ASSERT_EQ(Enc(CV_ALGID_3DES, k12, in, b), CVR_OK);
  ASSERT_EQ(Enc(CV_ALGID_3DES, k121, in, c), CVR_OK);
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, c);
  // Three equal keys are single DES.
  ASSERT_EQ(Enc(CV_ALGID_3DES, k111, in, d), CVR_OK);
  // Triple DES encrypts, decrypts and encrypts again. With equal keys the second step undoes the
  // first, and one DES encryption remains.
  ASSERT_EQ(Enc(CV_ALGID_DES, k1, in, e), CVR_OK);
  EXPECT_EQ(d, e);
  // Shows that K2 takes part: if it were ignored, K1 K2 K1 would also come out as single DES.
  EXPECT_NE(c, e);
  // DES takes the first 8 bytes of a longer key.
  ASSERT_EQ(Enc(CV_ALGID_DES, k12, in, a), CVR_OK);
  EXPECT_EQ(a, e);
}

TEST(SymmCipher, CbcChainContinuesOverCalls) {
  for (stdAlgID alg : {CV_ALGID_DES, CV_ALGID_3DES_112, CV_ALGID_3DES, CV_ALGID_SM4}) {
    SCOPED_TRACE(alg);
    const size_t block = alg == CV_ALGID_SM4 ? 16 : 8;
    // 24 key bytes serve all four algorithms, those with shorter keys included. Six blocks leave
    // room for two different splits.
    const Bytes key = Pattern(24, 7), in = Pattern(6 * block, 8), iv0 = Pattern(block, 9);
    Bytes whole, iv = iv0;
    ASSERT_EQ(Enc(alg, key, in, whole, iv.data()), CVR_OK);
    // CBC mixes each plaintext block with the ciphertext block before it, so the last ciphertext
    // block is what a following call has to start from.
    EXPECT_EQ(iv, Bytes(whole.end() - block, whole.end()));
    Bytes first(in.begin(), in.begin() + 2 * block), rest(in.begin() + 2 * block, in.end()), c1, c2;
    iv = iv0;
    // Two blocks, then four, with iv deliberately not reset in between: the second call continues
    // from what the first left there.
    ASSERT_EQ(Enc(alg, key, first, c1, iv.data()), CVR_OK);
    ASSERT_EQ(Enc(alg, key, rest, c2, iv.data()), CVR_OK);
    c1.insert(c1.end(), c2.begin(), c2.end());
    EXPECT_EQ(c1, whole);
    // Decryption in place, split elsewhere, ends with the last ciphertext block in the vector.
    Bytes data = whole;
    iv = iv0;
    stdAlgID a = alg;
    uint32_t keyLen = 24, len1 = static_cast<uint32_t>(5 * block), len2 = static_cast<uint32_t>(block);
    // With one buffer for input and output, each ciphertext block is overwritten by its plaintext,
    // although the next block still needs it for chaining. The calls go to SymmDecrypt directly
    // because Dec is given a separate output vector here and elsewhere.
    ASSERT_EQ(SymmDecrypt(&a, key.data(), &keyLen, data.data(), &len1, data.data(), iv.data()), CVR_OK);
    ASSERT_EQ(SymmDecrypt(&a, key.data(), &keyLen, data.data() + len1, &len2, data.data() + len1, iv.data()), CVR_OK);
    EXPECT_EQ(data, in);
    EXPECT_EQ(iv, Bytes(whole.end() - block, whole.end()));
  }
}

// Switching keys and directions between calls never reuses a stale schedule.
TEST(SymmCipher, AlternatingKeysAndDirections) {
  const Bytes in = Pattern(64, 11);
  for (stdAlgID alg : {CV_ALGID_DES, CV_ALGID_3DES, CV_ALGID_SM4}) {
    Bytes keyA = Pattern(24, 12), keyB = keyA;
    // The top bit is flipped because DES ignores the lowest bit of each key byte; a change of 0x01
    // would give the same key in effect.
    keyB[alg == CV_ALGID_DES ? 7 : 15] ^= 0x80;  // differs in the last byte that counts
    Bytes a1, b1, a2, b2, backA, backB;
    // Each call differs from the one before in key, direction or both: encrypt A, encrypt B,
    // decrypt A, encrypt A, decrypt B, encrypt B.
    ASSERT_EQ(Enc(alg, keyA, in, a1), CVR_OK);
    ASSERT_EQ(Enc(alg, keyB, in, b1), CVR_OK);
    ASSERT_EQ(Dec(alg, keyA, a1, backA), CVR_OK);
    ASSERT_EQ(Enc(alg, keyA, in, a2), CVR_OK);
    ASSERT_EQ(Dec(alg, keyB, b1, backB), CVR_OK);
    ASSERT_EQ(Enc(alg, keyB, in, b2), CVR_OK);
    // The two keys must give different ciphertexts, or the equalities below could hold even with
    // the wrong schedule.
    EXPECT_NE(a1, b1);
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(backA, in);
    EXPECT_EQ(backB, in);
  }
}

TEST(SymmCipher, ThreadsWithDifferentKeys) {
  const Bytes in = Pattern(128, 13);
  std::vector<Bytes> expected(4);
  // The expected ciphertexts are made on one thread, before any other starts.
  for (int t = 0; t < 4; ++t) ASSERT_EQ(Enc(CV_ALGID_3DES, Pattern(24, 40 + t), in, expected[t]), CVR_OK);
  // Each thread counts in its own element, so no lock is needed; the test reads them after the
  // joins.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the vectors captured by
    // reference outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Bytes out, back;
        if (Enc(CV_ALGID_3DES, Pattern(24, 40 + t), in, out) != CVR_OK || out != expected[t]) ++failures[t];
        if (Dec(CV_ALGID_3DES, Pattern(24, 40 + t), out, back) != CVR_OK || back != in) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// A thread that runs every cipher with the given keys, then waits until the test has looked at its
// memory. Its stack is the test's own mapping, so that glibc puts the thread's static TLS (and with
// it every thread_local of the ciphers) there too.
struct CKeyTraceThread {
  // The order has to match algs in Main. The test fills the list before the thread starts, and
  // neither side changes it afterwards.
  std::vector<Bytes> keys;  // DES (8), triple DES (16 and 24), SM4 (16)
  std::mutex lock;
  std::condition_variable cv;
  // Both flags are guarded by lock: the thread sets ran once its ciphers are done, the test sets
  // release once it has searched the memory.
  bool ran = false, release = false;
  // Counted by the thread and read by the test after the join.
  int failures = 0;

  // The thread's entry point, static because pthread_create takes a plain function pointer. It
  // passes the keys on by reference from the heap, so it puts no copy of its own on the stack
  // being searched.
  static void* Main(void* arg) {
    CKeyTraceThread* t = static_cast<CKeyTraceThread*>(arg);
    const stdAlgID algs[] = {CV_ALGID_DES, CV_ALGID_3DES_112, CV_ALGID_3DES, CV_ALGID_SM4};
    const Bytes in = Pattern(64, 17);
    for (size_t i = 0; i < 4; ++i) {
      for (int withIV = 0; withIV < 2; ++withIV) {
        // Two vectors with the same start, since Enc moves the first one on while Dec has to begin
        // where encryption began.
        Bytes out, back, iv(16, 0x33), iv2(16, 0x33);
        if (Enc(algs[i], t->keys[i], in, out, withIV ? iv.data() : nullptr) != CVR_OK) ++t->failures;
        if (Dec(algs[i], t->keys[i], out, back, withIV ? iv2.data() : nullptr) != CVR_OK || back != in) ++t->failures;
      }
    }
    std::unique_lock<std::mutex> guard(t->lock);
    t->ran = true;
    t->cv.notify_all();
    // Waiting here keeps the stack and the thread-local storage as the ciphers left them. The wait
    // gives up the lock so the test can go on, and the condition covers spurious wake-ups.
    t->cv.wait(guard, [t] { return t->release; });
    return nullptr;
  }
};

// Reads the other thread's stack, redzones of the address sanitizer included.
__attribute__((no_sanitize_address)) bool Contains(const uint8_t* mem, size_t size, const Bytes& needle) {
  const uint8_t* n = needle.data();
  const size_t len = needle.size();
  // Tries every offset, as a copy need not be aligned, and stops where the needle would no longer
  // fit. The bytes are compared by hand because the address sanitizer checks calls to memcmp,
  // which would report the redzones.
  for (size_t i = 0; i + len <= size; ++i) {
    size_t j = 0;
    while (j < len && mem[i + j] == n[j]) ++j;
    if (j == len) return true;
  }
  return false;
}

// Keys are secrets: once a call returns, no copy of the key is left in the calling thread's memory
// (its stack, its thread-local storage), while the thread lives on.
TEST(SymmCipher, NoCopyOfTheKeyOutlivesTheCall) {
  constexpr size_t kStackSize = 1 << 20;
  // Anonymous pages start as zeros, so whatever the search finds was written while the thread used
  // them.
  void* stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, stack);
  std::mt19937 rng(std::random_device{}());
  CKeyTraceThread t;
  // Random keys make a chance match with other data very unlikely. Their originals lie in heap
  // memory outside the mapping, where the search does not look.
  for (size_t len : {8u, 16u, 24u, 16u}) {
    Bytes key(len);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    t.keys.push_back(key);
  }
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstack(&attr, stack, kStackSize));
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, &CKeyTraceThread::Main, &t));
  pthread_attr_destroy(&attr);
  {
    // Holding the lock during the search keeps the thread inside its wait, so its memory does not
    // change meanwhile.
    std::unique_lock<std::mutex> guard(t.lock);
    t.cv.wait(guard, [&t] { return t.ran; });
    const uint8_t* mem = static_cast<const uint8_t*>(stack);
    // These checks must not return early: the thread would stay blocked, still using t and the
    // mapping.
    EXPECT_FALSE(Contains(mem, kStackSize, t.keys[0])) << "DES";
    EXPECT_FALSE(Contains(mem, kStackSize, t.keys[1])) << "two-key triple DES";
    EXPECT_FALSE(Contains(mem, kStackSize, t.keys[2])) << "three-key triple DES";
    EXPECT_FALSE(Contains(mem, kStackSize, t.keys[3])) << "SM4";
    t.release = true;
    t.cv.notify_all();
  }
  // The join comes before the unmapping, since the thread runs on that memory until it ends.
  pthread_join(thread, nullptr);
  // Proves that the ciphers really worked with these keys; otherwise finding no copy would mean
  // nothing.
  EXPECT_EQ(0, t.failures);
  munmap(stack, kStackSize);
}

}  // namespace
