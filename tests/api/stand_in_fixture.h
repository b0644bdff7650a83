// The panel's route table on loopback (ApiServerTest) beside the Hysteria2
// stand-in: the stand-in's clients authenticate through the panel's real
// endpoint, and the panel's Traffic Stats calls reach the stand-in through a
// Hysteria2 configuration file in the test folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "service/admission/hysteria2_auth.h"
#include "sim.h"
#include "store/config_store.h"
#include "support/process.h"

namespace kelto::testing {

class StandInTest : public ApiServerTest {
 protected:
  static constexpr char kStandInSecret[] = "stand-in-secret-for-tests";

  void SetUp() override {
    ApiServerTest::SetUp();
    TEST_ResetAdmissions();
    ASSERT_TRUE(UpsertConfigValue(kConfigTrafficStatsSecret, kStandInSecret).has_value());

    sim::Options options;
    options.secret = kStandInSecret;
    options.auth_url = fmt::format("http://127.0.0.1:{}/internal/hysteria/auth?access_token={}",
                                   port(), kStandInSecret);
    options.online_delay = online_delay_;
    options.tick = std::chrono::milliseconds(20);
    sim_ = std::make_unique<sim::Sim>(options);
    ASSERT_TRUE(sim_->Start().has_value());
    WriteFile(config_path_, fmt::format("listen: :443\ntrafficStats:\n  listen: 127.0.0.1:{}\n"
                                        "  secret: {}\n",
                                        sim_->stats_port(), kStandInSecret));
  }

  void TearDown() override {
    sim_.reset();
    ApiServerTest::TearDown();
    TEST_ResetAdmissions();
  }

  // How long an admitted client takes to come online; set it in the
  // derived fixture's constructor (a long delay and Sim::SettleNow give the
  // test the moment).
  std::chrono::milliseconds online_delay_{0};
  std::unique_ptr<sim::Sim> sim_;
  TempDir config_dir_;
  std::string config_path_ = config_dir_.Join("config.yaml");
  ScopedEnv config_env_{"KELTO_HYSTERIA_CONFIG", config_path_};
};

}  // namespace kelto::testing
