// A stand-in cloud on an ephemeral loopback port, in a fresh database, for
// end-to-end tests of the connector's cloud clients.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cloud_store.h"
#include "server.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::cloudtest {

class CloudFixture : public ::testing::Test {
 protected:
  CloudFixture() { Restart(0); }

  // (Re)starts the stand-in on the same database; port 0 picks a new one.
  void Restart(int port) {
    server_.reset();
    devcloud::ServerOptions o;
    o.db_path = dir_.path() / "cloud.db";
    o.port = port;
    o.store.password_iterations = 10;
    auto s = devcloud::Server::Start(o);
    ASSERT_OK(s);
    server_ = std::move(s).value();
  }

  // What the clients read from the settings on every request.
  std::function<std::string()> BaseURL() {
    return [this] { return server_->BaseURL(); };
  }

  // A one-time sign-in ticket, as the sign-in page issues it.
  std::string Ticket(const std::string& email) {
    auto signed_in = server_->store().SignIn(email, "pw", "", "Traders");
    EXPECT_OK(signed_in);
    return signed_in ? signed_in->ticket : "";
  }

  // A session of `email` made on the service side.
  devcloud::Account AccountOf(const std::string& email) {
    nlohmann::json req = {{"ticket", Ticket(email)}};
    devcloud::Answer a = server_->store().ExchangeTicket(req.dump(), false);
    std::string token = nlohmann::json::parse(a.body)["data"]["sessionToken"]
                            .get<std::string>();
    return *server_->store().Authenticate(token, "api");
  }

  // A company of that account with a fresh sync key: (id, key).
  std::pair<std::string, std::string> CompanyWithKey(
      const devcloud::Account& account, const std::string& name) {
    devcloud::Answer c = server_->store().CreateCompany(
        account, nlohmann::json{{"name", name}}.dump(), false);
    std::string id =
        nlohmann::json::parse(c.body)["data"]["id"].get<std::string>();
    devcloud::Answer k = server_->store().IssueSyncKey(account, id, false);
    return {
        id,
        nlohmann::json::parse(k.body)["data"]["syncApiKey"].get<std::string>()};
  }

  devcloud::CompanyView View(const devcloud::Account& account,
                             const std::string& company) {
    auto v = server_->store().ViewCompany(account, company);
    EXPECT_OK(v);
    return v ? *v : devcloud::CompanyView{};
  }

  static int64_t Count(const devcloud::CompanyView& v,
                       const std::string& what) {
    for (const auto& [entity, n] : v.counts) {
      if (entity == what) return n;
    }
    return 0;
  }

  testing::TempDir dir_;
  std::unique_ptr<devcloud::Server> server_;
};

}  // namespace korvane::cloudtest
