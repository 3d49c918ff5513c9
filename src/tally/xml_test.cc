/*
 * Pins down how the Tally XML parser, and the clean-up that can run before it, treat malformed
 * input. The sanitizer tests compare cleaned strings; the parser tests build whole documents
 * through MustParse and read them back through Node handles. The parser has its own tolerance for
 * stray ampersands, bad references and control bytes, so most documents go in raw, and only the
 * Latin-1 answer is sanitized first. The tests keep the Document, or the one it was moved into,
 * alive while its nodes are read.
 */
#include "tally/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tally/answer_clean.h"
#include "tally/encoding.h"
#include "testing/status_matchers.h"

namespace korvane::tally {
namespace {

Document MustParse(std::string text) {
  Result<Document> doc = parseXML(std::move(text));
  // EXPECT_OK, not ASSERT_OK: gtest's fatal checks work only in functions that return void.
  EXPECT_OK(doc);
  return std::move(doc).value();
}

// Text of the first element of that name anywhere in the document.
std::string TextOf(const Document& doc, std::string_view name) {
  const std::vector<Node> found = doc.root().descendants(name);
  // The marker keeps an absent element from passing for one whose text is empty.
  return found.empty() ? "<missing>" : std::string(found[0].text());
}

// Bad references are stripped before stray ampersands are escaped. "&&#1;amp;" loses "&#1;" and
// becomes "&amp;", which is left alone; escaping first would end in "&amp;amp;".
TEST(SanitizeTest, RepairsTallysReferencesAndControlBytes) {
  // Some literals are split because a \x escape takes every hex digit after it: "\x1f" followed
  // directly by b would be read as one escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"a &amp; b &lt; &gt; &quot; &apos;",
       "a &amp; b &lt; &gt; &quot; &apos;"},
      {"x&#1;y&#xD800;z&#4;", "xyz"},
      {"&#65;&#x41;", "&#65;&#x41;"},
      {"&#X41;", "&amp;#X41;"},  // survives the strip, not the escape
      {"&#X1;", ""},
      {"&#99999999999;", ""},
      {"&nbsp;", "&amp;nbsp;"},
      {"&#65", "&amp;#65"},
      {"a\x01\x08\x0b\x0c\x0e\x1f"
       "b\t\n\r\x7f",
       "ab\t\n\r\x7f"},
      {"&&#1;amp;", "&amp;"},  // the escape step sees the strip's output
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeResponse(c.in), c.want);
  }
  // The strip alone: tab, line feed, carriage return and the last code point, U+10FFFF, are legal
  // in XML and stay, while 31 and U+FFFE go.
  EXPECT_EQ(stripIllegalCharRefs("&#9;&#10;&#13;&#31;&#xFFFE;&#x10FFFF;"),
            "&#9;&#10;&#13;&#x10FFFF;");
}

// Raw CR LF and lone CR become LF, but a carriage return written as &#13; survives. References
// inside CDATA stay undecoded, and a "<" followed by a space is text, not a tag.
TEST(XmlTest, ReadsTallysQuirksAsText) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"Tom & Jerry", "Tom & Jerry"},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"a&#1;b&#xD800;c&#4;", "abc"},
      {"&#65;&#x41;", "AA"},
      {"&#X41;", "&#X41;"},
      {"&nbsp;", "&nbsp;"},
      {"1 &lt; 2 &gt; 0 &quot;q&quot; &apos;", "1 < 2 > 0 \"q\" '"},
      {"a\x01\x02"
       "b",
       "ab"},
      {"&\x01"
       "amp;",
       "&amp;"},  // judged before control bytes go
      {"  padded\t\r\n", "padded"},
      {"line1&#13;&#10;line2", "line1\r\nline2"},
      {"line1\r\nline2\rline3", "line1\nline2\nline3"},
      {"caf\xc3\xa9 &#233;", "caf\xc3\xa9 \xc3\xa9"},
      {"<![CDATA[<b> & &amp;]]>", "<b> & &amp;"},
      {"x < y", "x < y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Document doc =
        MustParse("<ENVELOPE><NAME>" + c.body + "</NAME></ENVELOPE>");
    EXPECT_EQ(TextOf(doc, "NAME"), c.want);
  }
}

TEST(XmlTest, BuildsTheTreeWithCapitalNamesAndOwnText) {
  const Document doc = MustParse(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
      "<!DOCTYPE x [<!ENTITY y \"z\">]><!-- note -->\r\n"
      "<envelope>\r\n <Ledger name=\" Cash \" Remoteid='r&amp;1' bare>\r\n"
      "  a<UDF:GSTIN.LIST xmlns:UDF=\"TallyUDF\">\r\n"
      "   <UDF:GSTIN>27AAA</UDF:GSTIN></UDF:GSTIN.LIST> b\r\n"
      "  <PARENT/>\r\n </Ledger>\r\n</envelope>");
  const Node root = doc.root();
  EXPECT_EQ(root.name(), "#DOC");
  // ASSERT, so that a wrong count ends the test before the index below. The declaration, DOCTYPE
  // and comment add no children to the root.
  ASSERT_EQ(root.children().size(), 1u);
  const Node env = root.children()[0];
  EXPECT_EQ(env.name(), "ENVELOPE");
  EXPECT_EQ(env.text(), "");
  const std::vector<Node> ledgers = root.descendants("ledger");
  ASSERT_EQ(ledgers.size(), 1u);
  const Node l = ledgers[0];
  // Own text only: the pieces around the child elements are joined and then trimmed at the ends,
  // so "a" and " b" give "a b" without the nested 27AAA.
  EXPECT_EQ(l.text(), "a b");
  EXPECT_EQ(l.attr("NAME"), "Cash");
  EXPECT_EQ(l.attr("remoteid"), "r&1");
  // An attribute without a value gets its own name, as written, for a value.
  EXPECT_EQ(l.attr("BARE"), "bare");
  EXPECT_EQ(l.attr("missing"), "");
  ASSERT_EQ(l.attr_count(), 3u);
  EXPECT_EQ(l.attr_name(0), "NAME");
  // attr_value keeps the spaces that attr trims.
  EXPECT_EQ(l.attr_value(0), " Cash ");
  EXPECT_EQ(l.childText("gstin.list"), "");
  // The prefix is dropped from attribute names too, so xmlns:UDF is found as UDF.
  EXPECT_EQ(l.child("GSTIN.LIST").attr("UDF"), "TallyUDF");
  EXPECT_EQ(l.childText("GSTIN"), "") << "not a direct child";
  EXPECT_EQ(TextOf(doc, "gstin"), "27AAA");
  EXPECT_TRUE(l.child("PARENT").valid());
  EXPECT_FALSE(l.child("PARENT").has_children());
  EXPECT_FALSE(l.child("NOPE").valid());
  // A lookup on an invalid node gives another invalid node or empty text, so chains need no check
  // at each step.
  EXPECT_EQ(l.child("NOPE").child("X").childText("Y"), "");
  EXPECT_TRUE(l.child("NOPE").descendants("X").empty());
  EXPECT_EQ(l.directChildren({"PARENT", "GSTIN.LIST"}).size(), 2u);
  EXPECT_EQ(doc.Lookup("gstin"), doc.Lookup("GSTIN"));
  EXPECT_EQ(doc.Lookup("NEVER"), kNoName);
}

TEST(XmlTest, DescendantsAreInDocumentOrderAndCanSkipCMPINFO) {
  const Document doc = MustParse(
      "<ENVELOPE><CMPINFO><LEDGER>1</LEDGER><X><LEDGER/></X></CMPINFO>"
      "<A><LEDGER>2<LEDGER>3</LEDGER></LEDGER></A><LEDGER>4</LEDGER>"
      "</ENVELOPE>");
  // The comma after each text makes an empty element visible: "1,,2," has an empty second entry.
  auto texts = [](const std::vector<Node>& nodes) {
    std::string out;
    for (const Node& n : nodes) out += std::string(n.text()) + ",";
    return out;
  };
  EXPECT_EQ(texts(doc.root().descendants("LEDGER")), "1,,2,3,4,");
  // The whole CMPINFO subtree is skipped, including the LEDGER nested in X.
  EXPECT_EQ(texts(doc.root().descendantsOutsideCMPINFO("LEDGER")), "2,3,4,");
  const Node a = doc.root().descendants("A")[0];
  EXPECT_EQ(texts(a.descendants("LEDGER")), "2,3,");
  EXPECT_EQ(texts(a.children()), "2,");
}

TEST(XmlTest, ClosesMissingAndMismatchedEndTags) {
  // </B> closes the C left open inside it; </Z> matches nothing; the end
  // of the text closes A and the envelope.
  const Document doc =
      MustParse("<ENVELOPE><A><B><C>c</B><D>d</Z></D></ENVELOPE></ROOT>");
  const Node a = doc.root().descendants("A")[0];
  // Two children prove that </B> closed B as well as C; otherwise D would sit inside B.
  ASSERT_EQ(a.children().size(), 2u);
  EXPECT_EQ(a.children()[0].name(), "B");
  EXPECT_EQ(a.children()[1].name(), "D");
  EXPECT_EQ(a.children()[1].text(), "d");
  EXPECT_EQ(TextOf(doc, "C"), "c");

  // Elements still open at the end of the text are closed without an error.
  const Document open = MustParse("<A><B>tail");
  EXPECT_EQ(TextOf(open, "B"), "tail");
  EXPECT_EQ(open.root().descendants("A")[0].children().size(), 1u);
}

// Input that ends inside a tag, comment or CDATA section is an error, unlike an element left open.
// A raw U+FFFF is refused too, whereas a reference to an illegal character is dropped.
TEST(XmlTest, RejectsWhatTheCleanUpCannotRepair) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<A>caf\xe9</A>", "XML syntax error on line 1: invalid UTF-8"},
      {"<A>\n\xef\xbf\xbf</A>",
       "XML syntax error on line 2: illegal character code U+FFFF"},
      {"<A><B x=\"1", "XML syntax error on line 1: unexpected EOF"},
      {"<A><!-- open", "XML syntax error on line 1: unexpected EOF"},
      {"<A><![CDATA[x", "XML syntax error on line 1: unexpected EOF"},
      {"<A></A", "XML syntax error on line 1: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Document> doc = parseXML(c.in);
    // Stops before error() is read from a successful result.
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().text(), c.want);
  }
}

// The sanitizer must run first: the raw \xe9 byte is not valid UTF-8, and parseXML would reject
// it.
TEST(XmlTest, TallyAnswerInLatin1WithUndeclaredPrefixes) {
  // As Tally sends it: ISO-8859-1, a control-character reference, and UDF:
  // elements whose prefix is declared nowhere.
  const Document doc = MustParse(sanitizeTallyResponse(
      "<ENVELOPE><LEDGER NAME=\"Caf\xe9\"><UDF:PAN.LIST><UDF:PAN>AB&#4;C"
      "</UDF:PAN></UDF:PAN.LIST></LEDGER></ENVELOPE>"));
  const Node ledger = doc.root().descendants("LEDGER")[0];
  EXPECT_EQ(ledger.attr("NAME"), "Caf\xc3\xa9");
  EXPECT_EQ(ledger.child("PAN.LIST").childText("PAN"), "ABC");
}

TEST(XmlTest, EmptyAndTextOnlyAnswers) {
  const Document empty = MustParse("");
  EXPECT_EQ(empty.root().children().size(), 0u);
  // Text outside any element belongs to the root node.
  const Document text = MustParse("  just text  ");
  EXPECT_EQ(text.root().text(), "just text");
}

// Nodes taken before the move must stay readable and equal to those of the new Document. The text
// around B is joined as " x " and " y ", which leaves two spaces in the middle after trimming.
TEST(XmlTest, JoinedTextSurvivesAMove) {
  Document doc = MustParse("<A> x <B/> y </A>");
  const Node a = doc.root().descendants("A")[0];
  Document moved = std::move(doc);
  EXPECT_EQ(a.text(), "x  y");
  EXPECT_EQ(moved.root().descendants("A")[0], a);
}

}  // namespace
}  // namespace korvane::tally
