// The connector's Tally client and gateway wired to an in-process Tally
// simulator on an ephemeral loopback port, with the client's pauses
// shrunk so that retries take milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "config/settings.h"
#include "core/context.h"
#include "core/log.h"
#include "tally-sim/simulator.h"
#include "tally/client.h"
#include "tally/gateway.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace korvane::tally {

// Start is not called from SetUp, so that a test can change the options first. The accessors
// dereference what Start creates and must not be used before it.
class SimTest : public ::testing::Test {
 protected:
  static ClientTimings FastTimings() {
    ClientTimings t;
    t.pauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(20)};
    t.dead_window =
        std::chrono::hours(1);  // Tests that need it over shrink it.
    return t;
  }

  // Each company gets 80 vouchers, 8 a day for 10 days. The seed is fixed and tests override
  // single fields.
  static tally_sim::SimulatorOptions SmallBooks() {
    tally_sim::SimulatorOptions o;
    o.data.companies = 3;
    o.data.ledgers = 30;
    o.data.stock_items = 15;
    o.data.vouchers_per_day = 8;
    o.data.days = 10;
    o.data.seed = 11;
    return o;
  }

  // The simulator is null when a test never called Start. Stderr logging is a process-wide switch
  // that Start turned off, so it is restored for later tests.
  void TearDown() override {
    if (sim_) sim_->Stop();
    SetLogToStderr(true);
  }

  void Start(tally_sim::SimulatorOptions o = SmallBooks(),
             ClientTimings t = FastTimings()) {
    SetLogToStderr(false);
    sim_ = std::make_unique<tally_sim::Simulator>(std::move(o));
    Status started = sim_->Start();
    ASSERT_OK(started);
    Result<std::unique_ptr<config::Store>> store =
        config::Store::Open(dir_.path() / "settings.json");
    ASSERT_OK(store);
    store_ = std::move(store).value();
    // The port is known only once the simulator runs, so the address is saved after its start and
    // before the client is built on the store.
    config::Settings s = store_->Current();
    s.TallyHost = "127.0.0.1";
    s.TallyPort = sim_->port();
    ASSERT_TRUE(store_->Save(s));
    client_ = std::make_unique<Client>(*store_, nullptr, t);
    gateway_ = std::make_unique<Gateway>(*client_);
  }

  tally_sim::Simulator& sim() { return *sim_; }
  tally_sim::DataSet& data() { return sim_->data(); }
  Client& client() { return *client_; }
  Gateway& gateway() { return *gateway_; }
  std::string endpoint() const { return client_->endpoint(); }
  std::string CompanyName(int i) {
    return data().Companies()[static_cast<size_t>(i)].name;
  }

  Context ctx_ = Context::Background();

 private:
  // Members are destroyed in reverse order, so the gateway goes before its client, and the client
  // before the store it was built on.
  testing::TempDir dir_;
  std::unique_ptr<tally_sim::Simulator> sim_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Gateway> gateway_;
};

}  // namespace korvane::tally
