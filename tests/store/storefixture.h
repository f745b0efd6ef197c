// Shared set-up of the store tests: a temporary persistent path and working directory, motes
// built the way the network server builds them, and direct reads of the database files.
#pragma once

#include "nwksrv/nwksrv.h"
#include "store/store.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace storetest {

// A zeroed, initialised mote of the given activation.
std::unique_ptr<Mote> makeMote(uint64_t eui, uint32_t activation = MOTE_OTAA);

// Runs SQL on a database file outside the store; false (with the message) on failure.
bool execSql(const std::string &path, const std::string &sql, std::string *error = nullptr);
// Rows of a query as texts ("NULL" for NULL).
std::vector<std::vector<std::string>> query(const std::string &path, const std::string &sql);
// Creates a database holding only the first seven columns, as older versions left it.
void makeSevenColumnDb(const std::string &path);

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The persistent path "<tmp>/mote_db" and the working directory "<tmp>/work".
    std::string persistent() const { return dir_.file("mote_db"); }
    std::string workDir() const { return dir_.file("work"); }
    std::string working() const { return workDir() + "/.mote_db"; }
    int open() { return dbSqliteInit(persistent().c_str()); }

    qwtest::TempDir dir_;
};

} // namespace storetest
