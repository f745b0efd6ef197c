// Golden texts for tests: expected outputs kept in files under the tree, compared case by case,
// and rewritten from the code under test with QW_GOLDEN_WRITE=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qwtest {

// A file of golden texts under the tree (QW_SOURCE_DIR), one case a line: name, TAB, text, where
// '%' and the bytes outside 0x20..0x7e stand as %XX; lines starting with '#' are comments. In write
// mode (QW_GOLDEN_WRITE=1) the texts built become the golden texts and finish() writes the file.
class Golden {
  public:
    // dir: relative to the tree top, e.g. "tests/gwbridge/golden".
    Golden(const char *dir, const char *file)
        : path_(std::string(QW_SOURCE_DIR) + "/" + dir + "/" + file) {
        const char *mode = std::getenv("QW_GOLDEN_WRITE");
        writing_ = mode != nullptr && std::strcmp(mode, "1") == 0;
        if (!writing_) {
            load();
        }
    }

    // Compares the text built with the case's golden text and returns the golden text. In write
    // mode the first text built for a name becomes its golden text; a name checked again (the
    // same case over another input that must not matter) must give the same text.
    std::string check(const std::string &name, const std::string &built) {
        auto it = texts_.find(name);
        if (it == texts_.end()) {
            if (!writing_) {
                ADD_FAILURE() << "no golden text for \"" << name << "\" in " << path_
                              << " (QW_GOLDEN_WRITE=1 writes it)";
                return built;
            }
            EXPECT_TRUE(!name.empty() && name[0] != '#' &&
                        name.find_first_of("\t\n") == std::string::npos)
                << "unusable name: " << name;
            order_.push_back(name);
            it = texts_.emplace(name, built).first;
        }
        checked_.insert(name);
        EXPECT_EQ(it->second, built) << "golden text \"" << name << "\" in " << path_;
        return it->second;
    }

    // Write mode: writes the file, with what as its heading. Otherwise: no golden text went
    // unchecked.
    void finish(const char *what) {
        if (!writing_) {
            for (const auto &entry : texts_) {
                EXPECT_EQ(1u, checked_.count(entry.first))
                    << "golden text \"" << entry.first << "\" in " << path_ << " is no case";
            }
            return;
        }
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << "# " << what << "\n# name<TAB>text; '%' and bytes outside 0x20..0x7e as %XX. "
            << "Written by the test with QW_GOLDEN_WRITE=1.\n";
        for (const std::string &name : order_) {
            out << name << '\t' << encode(texts_[name]) << '\n';
        }
        out.close();
        EXPECT_TRUE(out.good()) << "cannot write " << path_;
    }

  private:
    static std::string encode(const std::string &text) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (char ch : text) {
            auto c = static_cast<unsigned char>(ch);
            if (c == '%' || c < 0x20 || c > 0x7e) {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
        return out;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    void load() {
        std::ifstream in(path_, std::ios::binary);
        if (!in) {
            ADD_FAILURE() << "cannot read " << path_ << " (QW_GOLDEN_WRITE=1 writes it)";
            return;
        }
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            size_t tab = line.find('\t');
            if (tab == std::string::npos) {
                ADD_FAILURE() << "no TAB in " << path_ << ": " << line;
                continue;
            }
            std::string text;
            for (size_t i = tab + 1; i < line.size(); i++) {
                int hi = 0;
                int lo = 0;
                if (line[i] == '%' && i + 2 < line.size() && (hi = hexValue(line[i + 1])) >= 0 &&
                    (lo = hexValue(line[i + 2])) >= 0) {
                    text += static_cast<char>(hi << 4 | lo);
                    i += 2;
                } else if (line[i] == '%') {
                    ADD_FAILURE() << "bad %XX in " << path_ << ": " << line;
                    break;
                } else {
                    text += line[i];
                }
            }
            if (!texts_.emplace(line.substr(0, tab), text).second) {
                ADD_FAILURE() << "golden text \"" << line.substr(0, tab) << "\" twice in " << path_;
            }
        }
    }

    std::string path_;
    bool writing_ = false;
    std::map<std::string, std::string> texts_;
    std::vector<std::string> order_; // write mode: the names in the order first checked
    std::set<std::string> checked_;
};

} // namespace qwtest
