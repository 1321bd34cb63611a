// Throughput of CJisCodec::SjisToJis and JisToSjis against the C library's iconv doing the
// same conversions, on a few MB of deterministic mixed Japanese text. Prints MB/s (of
// input) for each and the ratio. Usage: bench_jcode [MEGABYTES] (default 4).
#include <gnu/libc-version.h>
#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "jcode/jis_codec.h"

namespace {

// xorshift64: the same text on every run and machine.
class Random {
 public:
  uint32_t Below(uint32_t n) {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 7;
    m_state ^= m_state << 17;
    return static_cast<uint32_t>(m_state % n);
  }

 private:
  uint64_t m_state = 0x9E3779B97F4A7C15ull;
};

void AppendJis(std::string& sjis, unsigned j1, unsigned j2) {
  char pair[2];
  CJisCodec::JisPairToSjis(pair, static_cast<unsigned char>(j1), static_cast<unsigned char>(j2));
  sjis.append(pair, 2);
}

// Lines of 30 to 90 characters: runs of hiragana, katakana and level-1 kanji with
// punctuation, between ASCII words and digits; CR LF line ends. Only codes that iconv's
// SHIFT_JIS and ISO-2022-JP both know, so that both sides do the same work.
std::string MakeText(size_t bytes) {
  static const char* const kWords[] = {"the", "mail", "2026", "SMTP", "OK", "v1.0", "id:", "x", "(a)", "-"};
  Random rnd;
  std::string text;
  text.reserve(bytes + 256);
  while (text.size() < bytes) {
    uint32_t lineLength = 30 + rnd.Below(61);
    size_t lineStart = text.size();
    while (text.size() - lineStart < lineLength) {
      uint32_t kind = rnd.Below(10);
      if (kind < 3) {
        text += kWords[rnd.Below(10)];
        text += ' ';
        continue;
      }
      for (uint32_t n = 1 + rnd.Below(12); n > 0; --n) {
        uint32_t pick = rnd.Below(10);
        if (pick < 4) AppendJis(text, 0x24, 0x21 + rnd.Below(0x53));       // hiragana
        else if (pick < 6) AppendJis(text, 0x25, 0x21 + rnd.Below(0x56));  // katakana
        else if (pick < 9) AppendJis(text, 0x30 + rnd.Below(0x1F), 0x21 + rnd.Below(0x5E));  // kanji
        else AppendJis(text, 0x21, 0x22 + rnd.Below(2));                   // 、。
      }
    }
    text += "\r\n";
  }
  return text;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename Work>
double Time(Work work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(std::chrono::steady_clock::now() - start);
}

// Best times of two contenders over `rounds` rounds, taken in turn so that a burst of
// load on the machine falls on both alike.
struct Duel {
  double ours = 1e9;
  double theirs = 1e9;
};
template <typename Ours, typename Theirs>
Duel Compare(int rounds, Ours ours, Theirs theirs) {
  Duel best;
  for (int i = 0; i < rounds; ++i) {
    best.ours = std::min(best.ours, Time(ours));
    best.theirs = std::min(best.theirs, Time(theirs));
  }
  return best;
}

// One whole-text iconv conversion into `out`; exits on failure (a bench, not a test).
size_t IconvConvert(iconv_t cd, const std::string& in, std::string& out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) {
    std::perror("bench_jcode: iconv");
    std::exit(1);
  }
  return out.size() - dstLeft;
}

void Report(const char* what, size_t inputBytes, double ours, double theirs) {
  double mb = static_cast<double>(inputBytes) / 1e6;
  std::printf("%-11s  vordex %8.1f MB/s   iconv %8.1f MB/s   ratio %5.2fx\n", what, mb / ours, mb / theirs,
              theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
  if (megabytes == 0) {
    std::fprintf(stderr, "usage: bench_jcode [MEGABYTES]\n");
    return 2;
  }
  const int rounds = 15;
  const std::string sjis = MakeText(megabytes * 1000 * 1000);

  iconv_t toJis = iconv_open("ISO-2022-JP", "SHIFT_JIS");
  iconv_t toSjis = iconv_open("SHIFT_JIS", "ISO-2022-JP");
  if (toJis == reinterpret_cast<iconv_t>(-1) || toSjis == reinterpret_cast<iconv_t>(-1)) {
    std::perror("bench_jcode: iconv_open");
    return 1;
  }

  // Shift_JIS -> ISO-2022-JP: ours into the codec's buffer, iconv into a buffer of its own.
  CJisCodec codec;
  const char* result = nullptr;
  std::string theirJis(2 * sjis.size() + 64, '\0');
  size_t theirJisLength = 0;
  Duel toJisTimes = Compare(
      rounds, [&] { result = codec.SjisToJis(sjis.c_str()); },
      [&] { theirJisLength = IconvConvert(toJis, sjis, theirJis); });
  const std::string jis = result;
  theirJis.resize(theirJisLength);

  // ISO-2022-JP -> Shift_JIS, each from its own output, into a buffer of the documented room.
  auto back = std::make_unique<char[]>(jis.size() + 2);
  size_t backLength = 0;
  std::string theirSjis(sjis.size() + 64, '\0');
  size_t theirSjisLength = 0;
  Duel toSjisTimes = Compare(
      rounds,
      [&] { backLength = static_cast<size_t>(codec.JisToSjis(jis.c_str(), back.get(), 1) - back.get()); },
      [&] { theirSjisLength = IconvConvert(toSjis, theirJis, theirSjis); });
  iconv_close(toJis);
  iconv_close(toSjis);

  if (std::string(back.get(), backLength) != sjis) {
    std::fprintf(stderr, "bench_jcode: our round trip changed the text\n");
    return 1;
  }
  if (theirSjisLength != sjis.size() || theirSjis.compare(0, theirSjisLength, sjis) != 0) {
    std::fprintf(stderr, "bench_jcode: iconv's round trip changed the text\n");
    return 1;
  }

  std::printf("text: %.2f MB Shift_JIS, %.2f MB ISO-2022-JP; best of %d alternating runs; iconv of glibc %s\n",
              sjis.size() / 1e6, jis.size() / 1e6, rounds, gnu_get_libc_version());
  Report("sjis-to-jis", sjis.size(), toJisTimes.ours, toJisTimes.theirs);
  Report("jis-to-sjis", jis.size(), toSjisTimes.ours, toSjisTimes.theirs);
  return 0;
}
