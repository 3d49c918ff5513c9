/*
 * Checks the masking and value helpers directly, then the whole reading of serial number and
 * account id against a stub Tally. The fixture's Start maps each of the three requests to a canned
 * answer, so a test decides which of them gives a value, a refusal or nothing. The tests then look
 * at the returned record, at the attempts reported on the way and, where it matters, at the number
 * of requests the stub received.
 */
#include "tally/license.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "tally/license_internal.h"
#include "tally/requests.h"
#include "tally/stub_tally_test_util.h"
#include "testing/status_matchers.h"

namespace korvane::tally {
namespace {

TEST(LicenseMaskTest, MasksSerialsAndAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"<RESULT>736492018</RESULT>", "<RESULT>73*****18</RESULT>"},
      {"12345 and 123456", "12345 and 12**56"},
      {"owner: ravi.kumar+tally@example.co.in.", "owner: r***@example.co.in."},
      {"a@b x@y.c _z9@host.com", "a@b x@y.c _z***@host.com"},
      {"9876543210@mail.example.com", "98******1***@mail.example.com"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(maskLicenseText(in), want) << in;
  }
}

TEST(LicenseValueTest, ReadsValuesAndRefusals) {
  EXPECT_EQ(cleanSerial(" 000000000 "), "");
  EXPECT_EQ(cleanSerial(""), "");
  EXPECT_EQ(cleanSerial(" 0736 "), "0736");

  // A RESULT inside CMPINFO is not the value.
  Result<std::string> v = ParseLicenseValue(
      "<ENVELOPE><CMPINFO><RESULT>111111111</RESULT></CMPINFO>"
      "<RESULT> </RESULT><RESULT>736492018</RESULT></ENVELOPE>",
      "RESULT");
  ASSERT_OK(v);
  // The blank RESULT is passed over too, so the second one outside CMPINFO gives the value.
  EXPECT_EQ(*v, "736492018");

  Result<std::string> none =
      ParseLicenseValue("<ENVELOPE><RESULT/></ENVELOPE>", "RESULT");
  ASSERT_OK(none);
  // An answer without a value is a success with empty text, not an error.
  EXPECT_EQ(*none, "");

  Result<std::string> refused = ParseLicenseValue(
      "<ENVELOPE><LINEERROR>Unknown Function</LINEERROR>"
      "<ERRORMSG>Bad request</ERRORMSG></ENVELOPE>",
      "RESULT");
  ASSERT_FALSE(refused.ok());
  // LINEERROR comes first in the answer, yet the ERRORMSG text is reported.
  EXPECT_EQ(refused.error().text(),
            "tally refused the licence request: Bad request");

  // XML that breaks off is an error, unlike a missing value.
  EXPECT_FALSE(ParseLicenseValue("<ENVELOPE><RESULT", "RESULT").ok());
}

// Keeps the log off stderr while a test runs and turns it on again afterwards. The stub lives in
// the fixture, so its gateway stays usable until the test ends.
class LicenseFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogToStderr(false); }
  void TearDown() override { SetLogToStderr(true); }

  // Answers keyed by request: "fn-serial", "coll-serial", "fn-account".
  stub::StubTally& Start(std::map<std::string, std::string> answers) {
    // The handler holds its own copy of the answers, because it is called after Start has returned
    // and the parameter is gone.
    stub_ = std::make_unique<stub::StubTally>(
        [answers](const std::string& body) -> stub::StubTally::Reply {
          std::string key;
          // Bodies are compared whole with what the request builders give, so a builder must
          // return the same text each time it is called with the same name.
          if (body == LicenseFunctionRequest("SerialNumber")) key = "fn-serial";
          if (body == LicenseComputedRequest("SerialNumber"))
            key = "coll-serial";
          if (body == LicenseFunctionRequest("AccountID")) key = "fn-account";
          auto it = answers.find(key);
          // A request the test gave no answer for gets status 500, and so does a body that matches
          // none of the three.
          if (it == answers.end()) return {500, "busy"};
          return {200, it->second};
        });
    return *stub_;
  }

  std::unique_ptr<stub::StubTally> stub_;
};

TEST_F(LicenseFlowTest, AllZeroSerialFallsBackToTheCompanyCollection) {
  Start({{"fn-serial", "<ENVELOPE><RESULT>000000000</RESULT></ENVELOPE>"},
         {"coll-serial",
          "<ENVELOPE><COMPANY NAME=\"A\"><GSGLICVAL></GSGLICVAL></COMPANY>"
          "<COMPANY NAME=\"B\"><GSGLICVAL>736492018</GSGLICVAL></COMPANY>"
          "</ENVELOPE>"},
         {"fn-account", "<ENVELOPE><RESULT>ops@acme.in</RESULT></ENVELOPE>"}});
  LicenseDiag d = GetLicenseDiag(Context::Background(), stub_->gateway());
  // Company A's value is empty, so the search goes on to company B.
  EXPECT_EQ(d.info.SerialNumber, "736492018");
  EXPECT_EQ(d.info.AccountID, "ops@acme.in");
  ASSERT_EQ(d.attempts.size(), 3u);
  EXPECT_EQ(d.attempts[0].Name, "licence function: SerialNumber");
  EXPECT_TRUE(d.attempts[0].Found);  // A value, though only zeros.
  EXPECT_EQ(d.attempts[0].Excerpt,
            "<ENVELOPE><RESULT>00*****00</RESULT></ENVELOPE>");
  EXPECT_EQ(d.attempts[1].Name, "company collection: SerialNumber");
  EXPECT_TRUE(d.attempts[1].Found);
  EXPECT_EQ(d.attempts[1].Excerpt.find("736492018"), std::string::npos);
  EXPECT_NE(d.attempts[1].Excerpt.find("73*****18"), std::string::npos);
  EXPECT_EQ(d.attempts[2].Name, "licence function: AccountID");
  EXPECT_EQ(d.attempts[2].Excerpt,
            "<ENVELOPE><RESULT>o***@acme.in</RESULT></ENVELOPE>");
  for (const LicenseAttempt& a : d.attempts) EXPECT_EQ(a.Error, "");
}

TEST_F(LicenseFlowTest, RefusalIsRecordedAndTheNextRequestsFollow) {
  const std::string refusal =
      "<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><BODY><DATA><LINEERROR>"
      "Could not find Function 'LicenseInfo'</LINEERROR></DATA></BODY>"
      "</ENVELOPE>";
  Start({{"fn-serial", refusal},
         {"coll-serial", "<ENVELOPE><COMPANY/></ENVELOPE>"},
         {"fn-account", refusal}});
  std::vector<LicenseAttempt> seen;
  Result<LicenseInfo> r =
      readLicense(Context::Background(), stub_->gateway(),
                  [&](const LicenseAttempt& a) { seen.push_back(a); });
  // Nothing known: the first error is the result.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "tally refused the licence request: Could not find Function "
            "'LicenseInfo'");
  // A refusal does not stop the reading: the refused serial leads to the company collection, and
  // the account is asked for after that.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Error, r.error().text());
  EXPECT_EQ(seen[0].Bytes, static_cast<int64_t>(refusal.size()));
  EXPECT_FALSE(seen[0].Found);
  // The second answer is readable but has no value, so it has neither an error nor Found.
  EXPECT_EQ(seen[1].Error, "");
  EXPECT_FALSE(seen[1].Found);
  EXPECT_EQ(stub_->requests().size(), 3u);
}

TEST_F(LicenseFlowTest, EmptyAnswersGiveAnEmptyRecordWithoutError) {
  Start({{"fn-serial", "<ENVELOPE/>"},
         {"coll-serial", "<ENVELOPE/>"},
         {"fn-account", "<ENVELOPE/>"}});
  // Runs without a report, which is optional.
  Result<LicenseInfo> r = readLicense(Context::Background(), stub_->gateway());
  ASSERT_OK(r);
  EXPECT_FALSE(r->Known());
}

TEST_F(LicenseFlowTest, UnreachableTallyStopsAfterTheFirstRequest) {
  Start({});
  stub_->Stop();
  LicenseDiag d = GetLicenseDiag(Context::Background(), stub_->gateway());
  // The failed send stops the other two requests before they are made, and a request not made is
  // not reported.
  ASSERT_EQ(d.attempts.size(), 1u);
  EXPECT_EQ(d.attempts[0].Bytes, 0);
  EXPECT_EQ(d.attempts[0].Excerpt, "");
  EXPECT_TRUE(d.attempts[0].Error.starts_with("could not reach Tally at "))
      << d.attempts[0].Error;
  EXPECT_FALSE(d.info.Known());
  // readLicense returns the error that GetLicenseDiag above shows only in its attempts.
  EXPECT_FALSE(readLicense(Context::Background(), stub_->gateway()).ok());
  // The console's form: no excerpt member when there is none.
  std::string json;
  JsonWriter w(&json);
  WriteJson(w, d.attempts[0]);
  EXPECT_TRUE(
      json.starts_with("{\"name\":\"licence function: SerialNumber\","
                       "\"bytes\":0,\"error\":\"could not reach Tally"))
      << json;
  // Ending on "found" proves that the empty excerpt was left out, since it would come after it.
  EXPECT_TRUE(json.ends_with("\"found\":false}")) << json;
}

TEST_F(LicenseFlowTest, KnownSerialIsReturnedDespiteARefusedAccount) {
  Start(
      {{"fn-serial", "<ENVELOPE><RESULT> 736492018 </RESULT></ENVELOPE>"},
       {"fn-account", "<ENVELOPE><ERRORMSG>No access</ERRORMSG></ENVELOPE>"}});
  Result<LicenseInfo> r = readLicense(Context::Background(), stub_->gateway());
  ASSERT_OK(r);
  EXPECT_EQ(r->SerialNumber, "736492018");
  // The account's refusal is dropped because the serial is known, and the field just stays empty.
  EXPECT_EQ(r->AccountID, "");
  EXPECT_EQ(stub_->requests().size(), 2u);  // No collection request.
}

TEST_F(LicenseFlowTest, LongAnswerExcerptIsCutAfterMasking) {
  // The serial straddles the 400-byte cut: cutting first would leave its
  // first digits unmasked.
  std::string answer = "<ENVELOPE><PAD>" + std::string(368, 'x') +
                       "</PAD><RESULT>736492018</RESULT></ENVELOPE>";
  Start({{"fn-serial", answer},
         {"fn-account", "<ENVELOPE><RESULT>A1</RESULT></ENVELOPE>"}});
  LicenseDiag d = GetLicenseDiag(Context::Background(), stub_->gateway());
  EXPECT_EQ(d.info.SerialNumber, "736492018");
  ASSERT_EQ(d.attempts.size(), 2u);
  const std::string& ex = d.attempts[0].Excerpt;
  // 400 bytes are kept and " ..." adds four. The text before the serial takes 15 + 368 + 6 + 8 =
  // 397 bytes, so three characters of the masked serial fit, "73*". Cutting first would leave
  // "736", a run too short to be masked.
  ASSERT_EQ(ex.size(), 404u);
  EXPECT_TRUE(ex.ends_with("<RESULT>73* ...")) << ex;
}

}  // namespace
}  // namespace korvane::tally
