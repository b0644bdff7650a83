// File: tests/support/log_file.h
//
// A fixture whose application log goes to a fresh file in a temporary
// directory, with a reader for the lines written so far.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "util/log.h"

namespace kelto::testing {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("kelto-admin.log");
    InitLogAt(path_);
  }
  void TearDown() override { ShutdownLog(); }

  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  std::string path_;
};

}  // namespace kelto::testing
