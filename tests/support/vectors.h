// Results of an outside reference library (OpenSSL) for tests that also run where that library
// is absent: the router build under an emulator. The host's tests compute each result with the
// library and record it in <build>/vectors/<set>.txt; the router's tests read the host build's
// files (QW_TEST_VECTORS names the directory) and look the same inputs up there.
#pragma once

#include <string>

namespace qwtest {

// True when this test program has the reference library itself (host build).
bool vectorsComputed();

// Host: appends "key value" to the set's file unless that line is there already.
void vectorsRecord(const char *set, const std::string &key, const std::string &value);

// Router: the value recorded for `key`; false (with a test failure naming the key and the file)
// when the host run did not record it.
bool vectorsLookup(const char *set, const std::string &key, std::string *value);

// Router: as vectorsLookup, but a key the host did not record is no failure.
bool vectorsFind(const char *set, const std::string &key, std::string *value);

} // namespace qwtest
