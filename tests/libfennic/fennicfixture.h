// Shared set-up of the libfennic tests: a private UCI directory and a private FENNIC_ROOT.
#pragma once

#include "platform/uci/uci.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace fennictest {

class Dirs : public ::testing::Test {
  protected:
    void SetUp() override {
        qwUciConfDirSet(conf.path().c_str());
        setenv("QW_UCI_CONFDIR", conf.path().c_str(), 1);
        setenv("FENNIC_ROOT", root.path().c_str(), 1);
    }
    void TearDown() override {
        qwUciConfDirSet(nullptr);
        unsetenv("QW_UCI_CONFDIR");
        unsetenv("FENNIC_ROOT");
    }
    // Writes a file below the root ("/proc/meminfo"), creating its directories.
    void rootFile(const std::string &fixed, const std::string &text) {
        std::string path = root.path();
        size_t pos = 1;
        while ((pos = fixed.find('/', pos)) != std::string::npos) {
            mkdir((path + fixed.substr(0, pos)).c_str(), 0755);
            pos++;
        }
        ASSERT_TRUE(qwtest::writeFile(path + fixed, text));
    }
    void uciFile(const std::string &package, const std::string &text) {
        ASSERT_TRUE(qwtest::writeFile(conf.file(package), text));
    }
    std::string uciText(const std::string &package) { return qwtest::readFile(conf.file(package)); }
    qwtest::TempDir conf;
    qwtest::TempDir root;
};

} // namespace fennictest
