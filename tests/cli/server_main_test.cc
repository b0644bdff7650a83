/*
 * Checks resolveMaxConnections against a table of KELTO_MAX_CONNECTIONS settings and open-file
 * limits, each case setting the variable for its own scope through ScopedSetting. The table shows
 * 256 files kept back when the files leave room (20,000 − 256 = 19,744), half the files when they
 * do not (300 gives 150), and one message for every refused setting.
 */
#include "cli/server_main.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Sets or clears one environment variable for a scope.
class ScopedSetting {
 public:
  // The old value is saved before anything changes, so the destructor can put it back.
  ScopedSetting(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if it had none, so later cases and tests see
  // the environment as before.
  ~ScopedSetting() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name must outlive this object; here it is a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ServerMainTest, ConnectionCapComesFromTheSettingAndTheOpenFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    uint64_t open_files;
    std::optional<size_t> cap;  // nullopt: start-up refused
  } cases[] = {
      {"unset: the default", std::nullopt, 65'536, 32'768},
      {"empty: the default", "", 65'536, 32'768},
      {"unset, few files: what the files leave", std::nullopt, 20'000, 19'744},
      {"set", "1024", 65'536, 1'024},
      {"set with blanks", " 2048 ", 65'536, 2'048},
      {"set above what the files leave", "50000", 20'000, 19'744},
      {"the usual 1,024 files: all but the reserve", std::nullopt, 1'024, 768},
      {"hardly any files: half of them", std::nullopt, 300, 150},
      {"smallest", "16", 65'536, 16},
      {"largest", "1000000", 2'000'000, 1'000'000},
      {"too small", "15", 65'536, std::nullopt},
      {"too large", "1000001", 65'536, std::nullopt},
      {"not a number", "many", 65'536, std::nullopt},
      {"negative", "-5", 65'536, std::nullopt},
  };
  // SCOPED_TRACE names the failing case; ScopedSetting is undone at the end of each iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSetting setting("KELTO_MAX_CONNECTIONS", c.setting);
    Result<size_t> cap = resolveMaxConnections(c.open_files);
    if (c.cap) {
      ASSERT_TRUE(cap.has_value()) << cap.error().message();
      EXPECT_EQ(*cap, *c.cap);
    } else {
      // Every refused setting, whether out of range or not a number, gives the same message.
      ASSERT_FALSE(cap.has_value()) << *cap;
      EXPECT_EQ(cap.error().message(), "KELTO_MAX_CONNECTIONS must be a whole number from 16 to 1000000");
    }
  }
}

}  // namespace
}  // namespace kelto
