/*
 * Keeps reference results in text files, one "key value" line each, so that one build can compute
 * them and another can look them up. QW_VECTORS_RECORD selects the side at compile time: with it
 * vectorsRecord() appends lines and lookups fail the test, without it recording does nothing and
 * lookups read the files. Both sides load a set's file once per process and work from that copy.
 */
#include "tests/support/vectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace qwtest {

namespace {

#ifdef QW_VECTORS_RECORD
// One set's lines as read at the first record, plus those written since: a full host run
// appends only what is new.
std::set<std::string> &recorded(const std::string &path) {
    // Map nodes don't move when others are added, so the returned reference stays valid.
    static std::map<std::string, std::set<std::string>> sets;
    auto it = sets.find(path);
    if (it == sets.end()) {
        it = sets.emplace(path, std::set<std::string>()).first;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            it->second.insert(line);
        }
    }
    return it->second;
}
#else
std::string vectorsDir() {
    const char *dir = std::getenv("QW_TEST_VECTORS");
    // An empty variable counts as unset.
    return dir && *dir ? dir : QW_VECTORS_DIR;
}
#endif

} // namespace

bool vectorsComputed() {
#ifdef QW_VECTORS_RECORD
    return true;
#else
    return false;
#endif
}

void vectorsRecord(const char *set, const std::string &key, const std::string &value) {
#ifdef QW_VECTORS_RECORD
    // Fails when the directory already exists, which is the normal case after the first record.
    mkdir(QW_VECTORS_DIR, 0755);
    std::string path = std::string(QW_VECTORS_DIR) + "/" + set + ".txt";
    std::string line = key + " " + value;
    // The whole line is compared, so a known key with a new value is appended as well.
    if (!recorded(path).insert(line).second) {
        return;
    }
    // One write per line with O_APPEND: test programs running in parallel do not interleave.
    line += "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = ::write(fd, line.data(), line.size());
        (void)n;
        ::close(fd);
    }
#else
    (void)set;
    (void)key;
    (void)value;
#endif
}

namespace {

bool lookup(const char *set, const std::string &key, std::string *value, bool required) {
#ifdef QW_VECTORS_RECORD
    (void)set;
    (void)key;
    (void)value;
    (void)required;
    ADD_FAILURE() << "vectorsLookup in a build that computes its references";
    return false;
#else
    static std::map<std::string, std::map<std::string, std::string>> sets;
    std::string path = vectorsDir() + "/" + set + ".txt";
    // A missing file is remembered as an empty set, and one written later isn't noticed by this
    // process.
    auto it = sets.find(path);
    if (it == sets.end()) {
        it = sets.emplace(path, std::map<std::string, std::string>()).first;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            size_t space = line.find(' ');
            if (space != std::string::npos) {
                // The first space ends the key, so keys must contain none while values may: "k1 ab
                // cd" gives k1 and "ab cd". For a repeated key the last line wins.
                it->second[line.substr(0, space)] = line.substr(space + 1);
            }
        }
    }
    auto found = it->second.find(key);
    if (found == it->second.end()) {
        // An optional miss stays silent and leaves *value as it was.
        if (!required) {
            return false;
        }
        ADD_FAILURE() << "no reference result for " << key << " in " << path
                      << " (run the host build's tests first; QW_TEST_VECTORS names the "
                         "directory)";
        return false;
    }
    *value = found->second;
    return true;
#endif
}

} // namespace

bool vectorsLookup(const char *set, const std::string &key, std::string *value) {
    return lookup(set, key, value, true);
}

bool vectorsFind(const char *set, const std::string &key, std::string *value) {
    return lookup(set, key, value, false);
}

} // namespace qwtest
