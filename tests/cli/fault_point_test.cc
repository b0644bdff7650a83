// KELTO_FAULT and KELTO_FAULT_SCHEDULE as the two builds of the panel read them: the fault build refuses
// a malformed setting before it does anything, and the shipped build does
// not read it at all. Where an armed point kills is tested by the crash tests
// (accounting_crash_test.cc, peer_import_crash_test.cc).
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

TEST(FaultPointSettingTest, TheFaultBuildRefusesAMalformedSettingAndTheShippedBuildIgnoresIt) {
  struct Case {
    const char* binary;
    const char* setting;
    int status;  // of `--version`
    const char* variable = "KELTO_FAULT";
  };
  const Case kCases[] = {
      {KELTO_ADMIN_FAULTS_BIN, "accounting.user_written:3", 0},
      {KELTO_ADMIN_FAULTS_BIN, "accounting.before_commit", 0},
      {KELTO_ADMIN_FAULTS_BIN, "accounting.user_written:0", -SIGABRT},
      {KELTO_ADMIN_FAULTS_BIN, "accounting.user_written:-2", -SIGABRT},
      {KELTO_ADMIN_FAULTS_BIN, "accounting.user_written:3x", -SIGABRT},
      {KELTO_ADMIN_FAULTS_BIN, "accounting.user_written:", -SIGABRT},
      {KELTO_ADMIN_FAULTS_BIN, ":3", -SIGABRT},
      {KELTO_ADMIN_BIN, "accounting.user_written:0", 0},
      {KELTO_ADMIN_FAULTS_BIN, "CronHandleAccount=@every 3s", 0, "KELTO_FAULT_SCHEDULE"},
      {KELTO_ADMIN_FAULTS_BIN, "CronHandleAccount", -SIGABRT, "KELTO_FAULT_SCHEDULE"},
      {KELTO_ADMIN_FAULTS_BIN, "=@every 3s", -SIGABRT, "KELTO_FAULT_SCHEDULE"},
      {KELTO_ADMIN_FAULTS_BIN, "CronHandleAccount=", -SIGABRT, "KELTO_FAULT_SCHEDULE"},
      {KELTO_ADMIN_BIN, "CronHandleAccount", 0, "KELTO_FAULT_SCHEDULE"},
  };
  testing::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.binary) + " " + c.variable + "=" + c.setting);
    ChildProcess child(c.binary, {"--version"}, {{c.variable, c.setting}}, dir.path());
    ASSERT_EQ(child.Wait(30s), c.status) << child.Stderr();
    if (c.status == 0) {
      EXPECT_NE(child.Stdout().find("version"), std::string::npos) << child.Stdout();
    } else {
      EXPECT_NE(child.Stderr().find(std::string(c.variable) + ": expected <"), std::string::npos)
          << child.Stderr();
    }
  }
}

}  // namespace
}  // namespace kelto
