// Sign-in, the session store and provisioning against the stand-in cloud
// over loopback HTTP, in both answer shapes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/client.h"
#include "auth/session.h"
#include "cloud/sync_client.h"
#include "cloud_fixture.h"
#include "core/context.h"
#include "core/file_util.h"
#include "net/http_client.h"
#include "provision/client.h"
#include "testing/status_matchers.h"

namespace korvane::cloudtest {
namespace {

using namespace std::chrono_literals;

class AccountE2E : public CloudFixture,
                   public ::testing::WithParamInterface<bool> {
 protected:
  AccountE2E() {
    auto store = auth::Store::NewStore(dir_.path() / "client" / "session.json");
    EXPECT_OK(store);
    sessions_ = std::move(store).value();
    signin_ = std::make_unique<auth::Client>(
        std::shared_ptr<net::HttpClient>(auth::NewSignInHTTPClient()),
        BaseURL(), *sessions_);
    provision_ = std::make_unique<provision::Client>(*signin_);
    server_->SetBareAnswers(GetParam());
  }

  // Signs in as the connector does: the page's ticket, exchanged.
  void SignIn(const std::string& email = "owner@example.in") {
    // The spaces and newline around the ticket are deliberate: the exchange has to succeed in
    // spite of them, as with a pasted value.
    auto s = signin_->ExchangeTicket(ctx_, "  " + Ticket(email) + "\n");
    ASSERT_OK(s);
  }

  // Declaration order matters: members are destroyed in reverse, so the provisioning client goes
  // before the sign-in client it was built on, and that one before the store. The server and
  // directory belong to the base class and outlive all three.
  std::unique_ptr<auth::Store> sessions_;
  std::unique_ptr<auth::Client> signin_;
  std::unique_ptr<provision::Client> provision_;
  Context ctx_ = Context::Background();
};

std::string ShapeName(const ::testing::TestParamInfo<bool>& shape) {
  return shape.param ? "Bare" : "Enveloped";
}

// The parameter goes to SetBareAnswers, so each test body runs twice: false gives the suffix
// Enveloped, true gives Bare.
INSTANTIATE_TEST_SUITE_P(Shapes, AccountE2E, ::testing::Values(false, true),
                         ShapeName);

TEST_P(AccountE2E, SignInSavesTheSessionAndLogoutEndsIt) {
  std::string ticket = Ticket("owner@example.in");
  auto session = signin_->ExchangeTicket(ctx_, ticket);
  ASSERT_OK(session);
  EXPECT_TRUE(session->LoggedIn());
  EXPECT_EQ(session->User.Email, "owner@example.in");
  EXPECT_EQ(session->Tenant.Name, "Traders");
  EXPECT_EQ(session->User.TenantID, session->Tenant.ID);
  EXPECT_FALSE(session->ExpiresAt.empty());
  // Compares the returned session with the stored one, since later calls work from the store and
  // not from this return value.
  EXPECT_EQ(sessions_->Current().SessionToken, session->SessionToken);
  auto file = ReadFile(sessions_->Path());
  ASSERT_OK(file);
  EXPECT_NE(file->find("\"savedAt\""), std::string::npos);

  // The ticket was for one use; the session in hand stays.
  auto again = signin_->ExchangeTicket(ctx_, ticket);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "the sign-in ticket is not valid or has expired; please sign in "
            "again");
  EXPECT_EQ(sessions_->Current().SessionToken, session->SessionToken);

  auto listed = provision_->List(ctx_);
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());

  // A logout the service accepts returns a page address under the base URL. When the service
  // fails, the result is an empty string instead.
  EXPECT_EQ(signin_->Logout(ctx_), server_->BaseURL() + "auth/signed-out");
  EXPECT_FALSE(sessions_->Current().LoggedIn());
  // Logout has to remove the saved file as well as the session in memory, or the next start would
  // read the old session back.
  EXPECT_FALSE(std::filesystem::exists(sessions_->Path()));
  auto after = provision_->List(ctx_);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), auth::ErrNotSignedIn));
}

TEST_P(AccountE2E, SessionEndedByTheServiceSignsOut) {
  SignIn();
  // One sign-in made one session, so the count must be 1. Any other number would mean the next
  // call does not test an expired session.
  ASSERT_EQ(server_->ExpireSessions("owner@example.in"), 1);
  // The client still holds a token here and learns of the expiry from the service's refusal. That
  // gives the "session expired" text once and clears the store; the next call fails with
  // ErrNotSignedIn instead.
  auto r = provision_->List(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "session expired, please sign in again");
  EXPECT_FALSE(sessions_->Current().LoggedIn());

  // Nothing more is sent: a fault that would answer 500 stays unused.
  ASSERT_OK(
      server_->AddFault({.path = "companies", .status = 500, .times = 1}));
  auto next = provision_->List(ctx_);
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), auth::ErrNotSignedIn));
  // The fault is still waiting because no request used it up, so it is removed by hand.
  server_->ClearFaults();
}

TEST_P(AccountE2E, SignInFailures) {
  // A ticket of blanks counts as empty, and gets its own message rather than the one for an
  // invalid ticket.
  auto empty = signin_->ExchangeTicket(ctx_, " \t ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty sign-in ticket");

  ASSERT_OK(server_->AddFault(
      {.path = "auth/mobile/exchange", .status = 503, .times = 1}));
  // The fault carries no message, so the error text falls back to the status line, "503 Service
  // Unavailable".
  auto unavailable = signin_->ExchangeTicket(ctx_, Ticket("a@example.in"));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().text(), "503 Service Unavailable");

  ASSERT_OK(server_->AddFault({.path = "auth/mobile/exchange", .delay = 1h}));
  // The 200 ms limit is far below the hour of delay, so the deadline ends the call and the test
  // stays quick.
  auto [ctx, cancel] = WithTimeout(ctx_, 200ms);
  auto slow = signin_->ExchangeTicket(ctx, Ticket("a@example.in"));
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().text().starts_with(
      "could not reach the server to complete sign-in: "))
      << slow.error().text();
  // Checked after all three failures: none of them may leave a session behind.
  EXPECT_FALSE(sessions_->Current().LoggedIn());
}

TEST_P(AccountE2E, LogoutForgetsTheSessionEvenWhenTheServiceFails) {
  SignIn();
  ASSERT_OK(server_->AddFault(
      {.path = "auth/logout", .status = 500, .message = "down"}));
  // The service answers 500, so there is no page to open, yet the local session must still go.
  EXPECT_EQ(signin_->Logout(ctx_), "");
  EXPECT_FALSE(sessions_->Current().LoggedIn());
  EXPECT_EQ(signin_->Logout(ctx_), "");  // Signed out: nothing to end.
}

TEST_P(AccountE2E, ProvisionsACompanyWhoseKeyUploads) {
  SignIn();
  auto inst = provision_->RegisterInstallation(
      ctx_, provision::NewRegisterRequest(" 790012345 ", "acc-1", "4.1", "Gold",
                                          "OFFICE-PC"));
  ASSERT_OK(inst);
  // The serial was passed as " 790012345 "; the stored one has no spaces.
  EXPECT_EQ(inst->SerialNumber, "790012345");
  EXPECT_FALSE(inst->ID.empty());

  // The id comes back apart from the key, and the key carries its own error, so it is tested
  // before being dereferenced.
  auto [id, key] = provision_->EnsureCompanyWithKey(
      ctx_, "Asha Traders", "27ABCDE1234F1Z5", "MH", inst->ID);
  ASSERT_OK(key);
  auto listed = provision_->List(ctx_);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  const provision::Company& c = listed->front();
  EXPECT_EQ(c.ID, id);
  EXPECT_EQ(c.TallyName, "Asha Traders");
  EXPECT_EQ(c.Gstin, "27ABCDE1234F1Z5");
  EXPECT_EQ(c.TallyInstallationID, inst->ID);
  EXPECT_TRUE(c.IsActive);
  EXPECT_FALSE(c.SyncKeyIssuedAt.empty());

  cloud::Client sync(
      std::shared_ptr<net::HttpClient>(cloud::NewSyncHTTPClient()), BaseURL());
  cloud::LedgersBatch batch;
  batch.IdempotencyKey = "k1";
  batch.Items = {{"L1", "Cash"}};
  // This client was built without the sign-in client or the store, so the upload rests on the
  // provisioned key alone.
  ASSERT_TRUE(sync.UploadLedgers(ctx_, *key, batch));

  // Provisioning again finds the same company by its Tally name (case and
  // spaces aside) and replaces the key: the old one is rejected.
  auto [again_id, new_key] =
      provision_->EnsureCompanyWithKey(ctx_, " asha TRADERS ", "", "", "");
  ASSERT_OK(new_key);
  EXPECT_EQ(again_id, id);
  // Reading the cursors is a cheap probe of a key: the old one must fail and the new one pass,
  // with no data uploaded.
  auto old = sync.GetCursors(ctx_, *key);
  ASSERT_FALSE(old);
  EXPECT_TRUE(Is(old.error(), cloud::ErrSyncKeyRejected));
  EXPECT_TRUE(sync.GetCursors(ctx_, *new_key));
}

TEST_P(AccountE2E, CompanyChangesAndDeletion) {
  SignIn();
  // The name and the Tally name differ on purpose, so that the lookup below shows which one is
  // matched.
  auto created = provision_->Create(ctx_, "  Ravi Stores ", "Ravi Stores 24-25",
                                    "", "", " KA ", "");
  ASSERT_OK(created);
  EXPECT_EQ(created->Name, "Ravi Stores");
  EXPECT_EQ(created->State, "KA");
  auto inst = provision_->RegisterInstallation(
      ctx_, provision::NewRegisterRequest("111", "", "", "", ""));
  ASSERT_OK(inst);
  ASSERT_TRUE(provision_->LinkInstallation(ctx_, created->ID, inst->ID));
  auto linked = provision_->List(ctx_);
  ASSERT_TRUE(linked && linked->size() == 1);
  EXPECT_EQ(linked->front().TallyInstallationID, inst->ID);

  // Finds the company by its Tally name, "Ravi Stores 24-25", ignoring case. The plain name "Ravi
  // Stores" would not equal this text, so getting the same id proves which field is compared.
  auto [id, key] =
      provision_->EnsureCompanyWithKey(ctx_, "ravi stores 24-25", "", "", "");
  ASSERT_TRUE(key);
  EXPECT_EQ(id, created->ID);
  EXPECT_TRUE(provision_->ClearSyncedData(ctx_, id));
  EXPECT_TRUE(provision_->DeleteCompanyPermanently(ctx_, id));
  // Gone already: still a success.
  EXPECT_TRUE(provision_->DeleteCompanyPermanently(ctx_, id));
  // Clearing a deleted company is an error, while deleting it again is a success: a repeated
  // delete has already reached its goal, but a clear has nothing to work on.
  Status cleared = provision_->ClearSyncedData(ctx_, id);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().text(), "company not found");
  auto remaining = provision_->List(ctx_);
  ASSERT_OK(remaining);
  EXPECT_TRUE(remaining->empty());
}

TEST_P(AccountE2E, FailureAnswersBecomeTheServicesMessage) {
  SignIn();
  auto invalid = provision_->Create(ctx_, "Bad GSTIN", "", "", "27AB", "", "");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(),
            "gstin must be 15 characters: a two-digit state code followed by "
            "letters and digits");
  // Two bad fields in one request: the service reports both, and the client joins them with "; "
  // into one text.
  auto two = provision_->Create(ctx_, "Unknown install", "", "", "27AB", "",
                                "ins_nowhere");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(),
            "gstin must be 15 characters: a two-digit state code followed by "
            "letters and digits; tallyInstallationId does not name an "
            "installation of this account");

  // Limited to one use, so the 500 hits this List and not the calls after it.
  ASSERT_OK(
      server_->AddFault({.path = "companies", .status = 500, .times = 1}));
  auto down = provision_->List(ctx_);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "500 Internal Server Error");

  // A 403 is the caller's to show; it does not sign out.
  ASSERT_OK(
      server_->AddFault({.path = "tally-installations",
                         .status = 403,
                         .message = "installations are not part of this plan",
                         .times = 1}));
  auto refused = provision_->RegisterInstallation(
      ctx_, provision::NewRegisterRequest("1", "", "", "", ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "installations are not part of this plan");
  EXPECT_TRUE(sessions_->Current().LoggedIn());

  // The 403 was used up by the call above, so this error comes from the blank serial itself.
  auto no_serial = provision_->RegisterInstallation(
      ctx_, provision::NewRegisterRequest("   ", "", "", "", ""));
  ASSERT_FALSE(no_serial);
  EXPECT_EQ(no_serial.error().text(), "no Tally serial to register");
}

TEST_P(AccountE2E, SessionAndCompaniesSurviveARestartOfBothSides) {
  SignIn();
  auto [id, key] =
      provision_->EnsureCompanyWithKey(ctx_, "Asha Traders", "", "", "");
  ASSERT_OK(key);
  // Same port and same database, so the service comes back at its old address with its sessions,
  // companies and keys.
  Restart(server_->port());
  // Restart builds a new server object, so the answer shape set in the constructor has to be set
  // again.
  server_->SetBareAnswers(GetParam());

  // The connector restarts too: a new store reads session.json.
  auto reopened = auth::Store::NewStore(sessions_->Path());
  ASSERT_OK(reopened);
  // Uses the reopened store rather than sessions_, so the List below succeeds only if the token
  // was read back from disk and the restarted service still knows it.
  auth::Client signin(
      std::shared_ptr<net::HttpClient>(auth::NewSignInHTTPClient()), BaseURL(),
      **reopened);
  provision::Client provision(signin);
  auto listed = provision.List(ctx_);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, id);
  cloud::Client sync(
      std::shared_ptr<net::HttpClient>(cloud::NewSyncHTTPClient()), BaseURL());
  // The key was issued before the restart, so the service must have kept it in its database.
  EXPECT_TRUE(sync.GetCursors(ctx_, *key));
}

}  // namespace
}  // namespace korvane::cloudtest
