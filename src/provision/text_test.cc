#include <gtest/gtest.h>

#include "provision/client.h"

namespace korvane::provision {
namespace {

TEST(EqualFoldTest, SimpleCaseFolding) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {"Acme Traders", "ACME traders", true},
      {"", "", true},
      {"Acme", "Acm", false},
      {"Acme", "Acmf", false},
      {"Straße", "STRAßE", true},
      {"ß", "ẞ", true},       // capital sharp s folds to ß
      {"ß", "ss", false},     // only simple folds, as Go
      {"k", "\u212A", true},  // Kelvin sign
      {"K", "\u212A", true},
      {"s", "\u017F", true},  // long s
      {"S", "\u017F", true},
      {"σ", "ς", true},  // final sigma
      {"Σ", "ς", true},
      {"ΑΘΗΝΑ", "αθηνα", true},
      {"МОСКВА", "москва", true},
      {"Ёлка", "ёЛКА", true},
      {"ÉCOLE", "école", true},
      {"µ", "Μ", true},  // micro sign and Greek capital mu
      {"ǅ", "ǆ", true},  // title-case digraph
      {"ǅ", "Ǆ", true},
      {"İ", "i", false},  // Turkish dotted capital I has no simple fold
      {"ı", "I", false},
      {"ꭰ", "Ꭰ", true},  // Cherokee folds to upper case
      {"ᾈ", "ᾀ", true},
      {"\xff", "\xfe", true},  // invalid bytes both read as U+FFFD
      {"a\xff", "A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " ~ " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(PathSegmentEscapeTest, OneSegmentWhateverTheID) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"c_01-Ab.9~", "c_01-Ab.9~"},
      {"a/b", "a%2Fb"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"x;y,z", "x%3By%2Cz"},
      {"$&+:=@", "$&+:=@"},
      {"100%", "100%25"},
      {"é", "%C3%A9"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..b", "a..b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathSegmentEscape(c.in), c.want);
  }
}

}  // namespace
}  // namespace korvane::provision
