/*
 * Holds the piecewise cleaner to the whole-text clean-up as its reference: the same raw answer
 * goes through both, and the texts must match wherever the pieces are cut. WholeText gives the
 * reference text, and Want first rewrites the inputs where the two are meant to read bytes
 * differently. Clean drives one cleaner per run, feeding the pieces in order and then finishing.
 * Fixed cases are cut at many offsets, random ones at random offsets, and separate tests cover the
 * encoding decision, the reference length limit and the bound on held bytes.
 */
#include "tally/answer_clean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "tally/answer_clean_internal.h"
#include "tally/encoding.h"

namespace korvane::tally {
namespace {

using std::literals::string_view_literals::operator""sv;
using Ampersands = AnswerCleaner::Ampersands;
using Encoding = AnswerCleaner::Encoding;

// What the whole-text clean-up makes of a whole answer.
std::string WholeText(const std::string& raw, Ampersands style) {
  std::string s = sanitizeTallyResponse(raw);
  if (style == Ampersands::kEscape) return SanitizeResponse(s);
  // The strip has to come before the marking, because removing a reference can join its neighbours
  // into a new one: "&&#1;amp;" becomes "&amp;", whose ampersand must then stay as it is.
  s.resize(StripIllegalRefsInPlace(s.data(), s.size()));
  s.resize(MarkAndDropInPlace(s.data(), s.size()));
  return s;
}

// The answer as the cleaner decodes it, when that differs from the
// whole-text reading: UTF-8 first, then a byte that is not UTF-8.
std::optional<std::string> MixedUtf8(std::string_view raw) {
  // UTF-16 answers are told by their byte-order mark in both readings, so they need no rewriting.
  if (ByteOrderMark(raw) != Utf16Order::kNone) return std::nullopt;
  std::string text;
  bool utf8 = false, mixed = false;
  for (size_t i = 0; i < raw.size();) {
    const DecodedRune r = DecodeRune(raw.substr(i));
    // ASCII bytes are valid runes of size 1 and decide nothing, so an invalid byte met before any
    // longer rune means ISO-8859-1 for the whole answer, which the whole-text step reads the same
    // way.
    if (!r.valid && !utf8) return std::nullopt;  // ISO-8859-1 throughout.
    if (r.valid) {
      utf8 = utf8 || r.size > 1;
      text.append(raw.substr(i, r.size));
      i += r.size;
    } else {
      mixed = true;
      // Moves on by a single byte, so that a valid sequence right after the stray byte is still
      // found.
      AppendLatin1AsUtf8(raw.substr(i++, 1), text);
    }
  }
  if (!mixed) return std::nullopt;
  return text;
}

// The cleaner's expected output.
std::string Want(const std::string& raw, Ampersands style) {
  const std::optional<std::string> mixed = MixedUtf8(raw);
  // The rewritten text is all valid UTF-8, so the whole-text step no longer falls back to
  // ISO-8859-1 for it.
  return WholeText(mixed ? *mixed : raw, style);
}

struct Cleaned {
  std::string text;
  Encoding encoding;
  int64_t bytes_in;
};

// Feeds `raw` cut at the sorted offsets `cuts`.
Cleaned Clean(std::string_view raw, const std::vector<size_t>& cuts,
              Ampersands style) {
  AnswerCleaner cleaner(style);
  Cleaned got;
  size_t from = 0;
  // Offsets must be sorted and within `raw`, or the unsigned cut - from wraps round. Equal offsets
  // are fine and feed an empty piece.
  for (size_t cut : cuts) {
    cleaner.Feed(raw.substr(from, cut - from), got.text);
    from = cut;
  }
  cleaner.Feed(raw.substr(from), got.text);
  cleaner.Finish(got.text);
  got.encoding = cleaner.encoding();
  got.bytes_in = cleaner.bytes_in();
  return got;
}

std::string Utf16LE(std::u16string_view s) {
  std::string out = "\xff\xfe";
  for (char16_t u : s) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  }
  return out;
}
std::string Utf16BE(std::u16string_view s) {
  std::string out = "\xfe\xff";
  for (char16_t u : s) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xff);
  }
  return out;
}

// "&#" + zeros + digits + ";" of exactly `len` bytes.
std::string PaddedRef(size_t len, std::string_view digits) {
  // With len 64 and digits "65" this gives 59 zeros: 2 + 59 + 2 + 1 = 64. A len below 3 +
  // digits.size() would wrap round.
  return "&#" + std::string(len - 3 - digits.size(), '0') +
         std::string(digits) + ";";
}

TEST(AnswerCleanerTest, MatchesTheWholeTextCleanUpHoweverCut) {
  // Some literals are split after a hex escape because the next character is itself a hex digit:
  // in "\x01" "5;" the escape would otherwise swallow the 5.
  const std::string cases[] = {
      "Tom & Jerry",
      "a &amp; b &lt; &gt; &quot; &apos;",
      "x&#1;y&#xD800;z&#4;&#65;&#x41;&#X41;&#X1;",
      "&#99999999999;&nbsp;&#65&#;&#x;&#xg;",
      "&",
      "&&",
      "a&#",
      "&#x",
      "&&#1;amp;",  // the strip makes a well-formed reference
      "&&#1;&#2;lt;&am&#3;p;&#65&#4;;",
      "&#6\x01"
      "5;&\x01"
      "amp;&a\x0bmp;&\x02&#1\x03;",  // control bytes go first
      "a\x01\x08\x0b\x0c\x0e\x1f"
      "b\t\n\r\x7f",
      "\xef\xbf\xbe\xef\xbf\xbf&#xFFFE;&#xFFFD;",  // U+FFFE/U+FFFF stay
      "caf\xc3\xa9 &amp; \xe2\x82\xac\xf0\x9f\x98\x80&\xc3\xa9",
      "caf\xe9 & cr\xe8me\x01\xc3\xa9",  // ISO-8859-1
      "ab\xe2\x82",                      // cut-off UTF-8: ISO-8859-1
      "\xff",
      "\xfe",
      "\xff\xfe",
      std::string("\xfe\xff\x00", 3),
      Utf16LE(u"<A>&amp;\u00e9\U0001F600&#1;\u0001\uFFFE & x</A>"),
      Utf16BE(u"&&#1;amp;\u20ac"),
      Utf16LE(u"a\xd83d") + "z",  // lone high surrogate, odd last byte
      Utf16BE(u"\xde00\xd83d\xde00"),
      PaddedRef(kMaxRefLen, "65") + PaddedRef(kMaxRefLen, "1"),
      PaddedRef(kMaxRefLen + 1, "65") + PaddedRef(kMaxRefLen + 1, "1"),
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(::testing::PrintToString(raw));
    for (Ampersands style : {Ampersands::kMark, Ampersands::kEscape}) {
      // WholeText serves directly here, so no case may have a stray byte after valid UTF-8; such
      // input belongs in the encoding test or the random one, which allow for the difference.
      const std::string want = WholeText(raw, style);
      const Cleaned whole = Clean(raw, {}, style);
      ASSERT_EQ(whole.text, want);
      EXPECT_EQ(whole.bytes_in, static_cast<int64_t>(raw.size()));
      const bool short_input = raw.size() <= 100;
      for (size_t i = 0; i <= raw.size(); ++i) {
        // Inputs of up to 100 bytes are tried with every pair of cuts, i == j included. For longer
        // ones j starts at raw.size(), which leaves a single real cut and keeps the number of runs
        // linear in the length.
        for (size_t j = short_input ? i : raw.size(); j <= raw.size(); ++j) {
          const Cleaned got = Clean(raw, {i, j}, style);
          ASSERT_EQ(got.text, want) << "cut at " << i << " and " << j;
          ASSERT_EQ(got.encoding, whole.encoding);
        }
      }
    }
  }
}

TEST(AnswerCleanerTest, DecidesTheEncodingAtTheFirstNonAsciiSequence) {
  struct Case {
    std::string raw, want;
    Encoding encoding;
  } cases[] = {
      {"plain &amp; simple", "plain &amp; simple", Encoding::kUndecided},
      {"caf\xc3\xa9", "caf\xc3\xa9", Encoding::kUtf8},
      // After valid UTF-8, a stray byte is read as ISO-8859-1 on its own
      // (the whole-text step reads the whole answer so).
      {"caf\xc3\xa9 \xe9t\xe9\xc3", "caf\xc3\xa9 \xc3\xa9t\xc3\xa9\xc3\x83",
       Encoding::kUtf8},
      {"caf\xe9 \xc3\xa9", "caf\xc3\xa9 \xc3\x83\xc2\xa9", Encoding::kLatin1},
      {Utf16LE(u"\u00e9"), "\xc3\xa9", Encoding::kUtf16LE},
      {Utf16BE(u"\u00e9"), "\xc3\xa9", Encoding::kUtf16BE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.raw));
    // Both ends count as cuts, so the decision is also tested with an empty first or last piece
    // and with each multi-byte sequence split.
    for (size_t cut = 0; cut <= c.raw.size(); ++cut) {
      const Cleaned got = Clean(c.raw, {cut}, Ampersands::kMark);
      EXPECT_EQ(got.text, c.want);
      EXPECT_EQ(got.encoding, c.encoding);
    }
  }
}

TEST(AnswerCleanerTest, ReadsLongReferencesAsText) {
  const std::string fits = PaddedRef(kMaxRefLen, "1");
  const std::string too_long = PaddedRef(kMaxRefLen + 1, "1");
  EXPECT_EQ(SanitizeResponse(fits + "|" + too_long),
            "|&amp;" + too_long.substr(1));
  // The first reference takes bytes 0 to 63, the bar is byte 64 and the second starts at 65, so
  // the cuts at 40 and 100 fall inside one reference each.
  EXPECT_EQ(Clean(fits + "|" + too_long, {40, 100}, Ampersands::kEscape).text,
            "|&amp;" + too_long.substr(1));
}

// Fed a byte at a time, inputs built to make every stage hold as much as it
// can never make the cleaner hold more than its bound.
TEST(AnswerCleanerTest, HoldsBackAtMostItsBound) {
  const std::string digits(200, '0');
  // The second input aims at the full bound: two open references of 2 + 61 = 63 bytes, one for
  // each stage, and then three bytes of a four-byte UTF-8 sequence, 3 + 2 * 63 = 129 in all.
  const std::string inputs[] = {
      "&#" + digits + "&#x" + digits + "&" + digits,
      "&#" + digits.substr(0, kMaxRefLen - 3) + "&#" +
          digits.substr(0, kMaxRefLen - 3) + "\xf0\x9f\x98",
      std::string(300, '&'),
      "&&&#1;&#1;&#1;&#1;&#1;&#1;&#1;&#1;&#1;&#1;" + digits,
      Utf16LE(u"&#" + std::u16string(100, u'0')) + "\x3d\xd8\x3d",
  };
  size_t most = 0;
  for (const std::string& raw : inputs) {
    SCOPED_TRACE(::testing::PrintToString(raw.substr(0, 20)));
    AnswerCleaner cleaner;
    std::string out;
    for (char c : raw) {
      cleaner.Feed(std::string_view(&c, 1), out);
      most = std::max(most, cleaner.held_bytes());
      // Checked after every byte, since the peak comes in the middle of an answer and is gone
      // again by the end.
      ASSERT_LE(cleaner.held_bytes(), AnswerCleaner::kMaxHeldBytes);
    }
    cleaner.Finish(out);
    EXPECT_EQ(cleaner.held_bytes(), 0u);
    EXPECT_EQ(out, WholeText(raw, Ampersands::kMark));
  }
  // Without this lower limit the test would still pass if the inputs stopped filling the stages or
  // the constant were far too large.
  EXPECT_GE(most, AnswerCleaner::kMaxHeldBytes - 1);  // The bound is tight.
}

// Random answers made of the pieces that matter, cut at random.
TEST(AnswerCleanerTest, MatchesTheWholeTextOnRandomAnswers) {
  // The pieces, between '|'.
  const std::string_view pieces =
      "&|#|x|X|;|amp|lt|quot|0|1|9|f|a|<A>|\x01|\x0b|\t|\r\n| |\x7f|&#1;|"
      "&#x41;|&#65;|&amp;|&#xFFFE;|\xc3\xa9|\xc3|\xa9|\xe2\x82\xac|"
      "\xf0\x9f\x98\x80|\xed\xa0\x80|\xef\xbf\xbf|\xe9|\xff|\xfe|\0"sv;
  std::vector<std::string_view> tokens;
  for (size_t from = 0; from <= pieces.size();) {
    // After the last bar find gives npos, which min turns into the end of the text. The last
    // token, a zero byte that the sv literal keeps, is thus taken too, and `from` then passes the
    // end and stops the loop.
    const size_t bar = std::min(pieces.find('|', from), pieces.size());
    tokens.push_back(pieces.substr(from, bar - from));
    from = bar + 1;
  }
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string raw;
    // About a third of the answers get a byte-order mark. The tokens after it are then read as
    // 16-bit units, which brings in odd lengths and unpaired surrogates.
    if (pick(3) == 0) raw = pick(2) ? "\xff\xfe" : "\xfe\xff";  // UTF-16
    const size_t count = pick(30);
    for (size_t i = 0; i < count; ++i) {
      raw.append(tokens[pick(tokens.size())]);
    }
    std::vector<size_t> cuts(pick(5));
    for (size_t& cut : cuts) cut = pick(raw.size() + 1);
    // Clean needs ascending offsets; duplicates stay in and feed empty pieces.
    std::sort(cuts.begin(), cuts.end());
    const Ampersands style = pick(2) ? Ampersands::kMark : Ampersands::kEscape;
    // Random tokens can put a stray byte after valid UTF-8, so the expected text comes from Want
    // rather than WholeText.
    ASSERT_EQ(Clean(raw, cuts, style).text, Want(raw, style))
        << ::testing::PrintToString(raw) << " cut at "
        << ::testing::PrintToString(cuts);
  }
}

}  // namespace
}  // namespace korvane::tally
