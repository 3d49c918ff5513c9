/*
 * Holds StreamAnswer to the reading of a whole file. Each answer in a table is written to disk,
 * then read back in pieces of six sizes and in both text forms, and the text, verdict and byte
 * count must match what CheckWhole and the whole-text cleaners give for the same bytes. Those
 * expected values are computed, so a new case needs only its bytes. A second test covers a sink
 * that declines the rest of the text and a path that does not exist.
 */
#include "saved_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file_util.h"
#include "tally/answer_clean.h"
#include "tally/encoding.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::tally_cli {
namespace {

// Every input byte becomes one little-endian unit with a zero high byte, which is right only up to
// U+00FF. So "\xe9" becomes E9 00, one é, while é given as UTF-8 would come out as two characters.
std::string Utf16LE(std::string_view ascii_or_latin1) {
  std::string out = "\xff\xfe";
  for (char c : ascii_or_latin1) {
    out += c;
    out += '\0';
  }
  return out;
}

// Whatever the pieces, the streamed reading hands on the text and gives the
// verdict that reading the whole file gives.
TEST(StreamAnswerTest, ReadsInPiecesAsTheWholeFileReads) {
  // Longer than a 4096-byte piece, so one comment, declaration or tag spans several pieces, yet
  // short enough to fit in a piece of 1 << 20.
  const std::string many(10000, 'a');
  struct Case {
    std::string name, bytes;
    // Non-ASCII UTF-8 comes before ISO-8859-1: read as the connector reads
    // a live answer, the UTF-8 stays UTF-8 (the whole file would be read
    // as ISO-8859-1).
    bool latin1_late = false;
  };
  // Bytes that hold a NUL must come as a std::string, as Utf16LE gives them; a literal is taken
  // only up to its first NUL.
  const Case cases[] = {
      {"empty", ""},
      {"byte-order mark", "\xef\xbb\xbf"},
      {"mark and white space", "\xef\xbb\xbf \r\n"},
      {"white space", " \r\n\t"},
      {"not XML", "Unknown Request, cannot be processed"},
      {"declaration, comment and type",
       "\xef\xbb\xbf<?xml version=\"1.0\"?>\r\n<!-- <A> -->\r\n<!DOCTYPE x>"
       "<ENVELOPE a=\"1\"><A>x</A></ENVELOPE \t>\r\n"},
      {"shortest declaration and comment", "<?><!--><E/>"},
      {"cut inside an element", "<ENVELOPE><VOUCHER><DATE>2024"},
      {"another element closes", "<ENVELOPE></ENVELOPX>"},
      {"control bytes",
       "<ENVE\x01LOPE>\r\n\x02\t<A>x\x7f</A>\x1b\x1b\x0b\x0c\x0e</"
       "ENVELOPE\x1f>\n"},
      {"UTF-8",
       "<ENVELOPE><N>Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80</N>"
       "</ENVELOPE>"},
      {"ISO-8859-1", "<ENVELOPE><N>Caf\xe9</N></ENVELOPE>"},
      {"ISO-8859-1 after UTF-8",
       "<ENVELOPE><N>\xc3\xa9</N><N>\xe9</N></ENVELOPE>", true},
      {"unfinished character at the end", "<ENVELOPE></ENVELOPE>\xe2\x82"},
      {"UTF-16", Utf16LE("<ENVELOPE><N>Caf\xe9</N></ENVELOPE>")},
      {"UTF-16 cut short", Utf16LE("<ENVELOPE><N>")},
      {"long comment", "<!--" + many + "--><ENVELOPE></ENVELOPE>"},
      {"long comment never closed", "<!--" + many},
      {"long declaration", "<!DOCTYPE " + many + "/><E/>"},
      {"long start tag of an empty root", "<E a=\"" + many + "\"/>"},
      {"long start tag", "<E a=\"" + many + "/\">x</E>"},
      {"long white space at the end",
       "<E>x</E" + std::string(5000, ' ') + ">" + std::string(5000, '\n')},
  };
  testing::TempDir dir;
  const std::string path = (dir.path() / "answer.xml").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(WriteFileAtomic(path, c.bytes));
    // The path opens the error text, which is compared whole below, so CheckWhole gets the same
    // one as StreamAnswer.
    const Status want =
        CheckWhole(path, c.bytes, tally::sanitizeTallyResponse(c.bytes));
    std::string text;
    if (c.latin1_late) {
      tally::AnswerCleaner whole(tally::AnswerCleaner::Ampersands::kEscape);
      whole.Feed(c.bytes, text);
      whole.Finish(text);
    } else {
      text = tally::SanitizeResponse(tally::sanitizeTallyResponse(c.bytes));
    }
    // The one encoding whose raw form is still expected as cleaned text.
    const bool utf16 = c.bytes.starts_with("\xff\xfe");
    // The small sizes put borders inside characters, UTF-16 units, tags and comment ends: at 1,
    // the euro sign's three bytes arrive in three pieces.
    for (size_t chunk : {1, 2, 3, 7, 4096, 1 << 20}) {
      for (AnswerText form :
           {AnswerText::kCleaned, AnswerText::kRawUnlessUtf16}) {
        SCOPED_TRACE(::testing::Message()
                     << chunk
                     << (form == AnswerText::kCleaned ? " cleaned" : " raw"));
        std::string fed;
        // Starts at 0 so that the check for the empty file holds whether or not progress is called
        // for it.
        int64_t last_read = 0;
        const Status got = StreamAnswer(
            path, chunk,
            {.feed =
                 [&](std::string_view piece) {
                   fed += piece;
                   return true;
                 },
             .progress =
                 [&](int64_t read, int64_t size) {
                   EXPECT_EQ(size, static_cast<int64_t>(c.bytes.size()));
                   last_read = read;
                 }},
            form);
        // Raw or cleaned, the verdict is the cleaned text's.
        EXPECT_EQ(got.ok(), want.ok());
        // For a refused answer only the error is compared, not the text fed before the refusal.
        if (!want) {
          EXPECT_EQ(got.error().text(), want.error().text());
        } else {
          EXPECT_EQ(fed,
                    form == AnswerText::kCleaned || utf16 ? text : c.bytes);
        }
        // Holds for refused answers as well: finding a fault must not end the reading early.
        EXPECT_EQ(last_read, static_cast<int64_t>(c.bytes.size()));
      }
    }
  }
}

// The sink declines after the first four bytes, "<ENV". The root's name is complete only in the
// third piece ("ELOP", then "E><A"), so an error that names ENVELOPE shows that the file was read
// on.
TEST(StreamAnswerTest, ReadsToTheEndWhenTheRestIsNotWanted) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "answer.xml").string();
  ASSERT_OK(WriteFileAtomic(path, "<ENVELOPE><A>x</A><B>y</B>"));
  std::string fed;
  const Status got = StreamAnswer(path, 4,
                                  {.feed =
                                       [&](std::string_view piece) {
                                         fed += piece;
                                         return false;
                                       },
                                   .progress = [](int64_t, int64_t) {}});
  EXPECT_EQ(fed, "<ENV");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            path + ": the answer is cut off before its closing </ENVELOPE>");

  const Status missing =
      StreamAnswer((dir.path() / "none.xml").string(), 4,
                   {.feed = [](std::string_view) { return true; },
                    .progress = [](int64_t, int64_t) {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " +
                                        (dir.path() / "none.xml").string() +
                                        ": no such file or directory");
}

}  // namespace
}  // namespace korvane::tally_cli
