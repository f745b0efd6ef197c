// Tokeniser and statement reader of the UCI text format.
#include "platform/uci/uciInternal.h"

#include <cstring>

namespace qwuci {
namespace {

struct Word {
    std::string text;
};

// Reads the words of one statement starting at pos. Returns false at end of text with no
// words. `error` is set for an unterminated quote (the statement is then dropped).
struct Reader {
    const char *p;
    const char *end;
    int line;
};

enum class StmtEnd { Newline, Eof };

bool readStatement(Reader &r, std::vector<std::string> &words, std::string &error, int &startLine) {
    words.clear();
    error.clear();
    startLine = r.line;
    bool inWord = false;
    std::string cur;
    auto finishWord = [&]() {
        if (inWord) {
            words.push_back(cur);
            cur.clear();
            inWord = false;
        }
    };
    while (r.p < r.end) {
        char c = *r.p;
        if (c == '\n') {
            ++r.p;
            ++r.line;
            finishWord();
            if (!words.empty() || !error.empty()) {
                return true;
            }
            startLine = r.line;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++r.p;
            finishWord();
            continue;
        }
        if (c == '#' && !inWord) {
            while (r.p < r.end && *r.p != '\n') {
                ++r.p;
            }
            continue;
        }
        if (c == '\\') {
            ++r.p;
            if (r.p >= r.end) {
                break;
            }
            if (*r.p == '\n') { // line continuation
                ++r.p;
                ++r.line;
                finishWord();
                continue;
            }
            inWord = true;
            cur.push_back(*r.p++);
            continue;
        }
        if (c == '\'' || c == '"') {
            inWord = true;
            int quoteLine = r.line;
            ++r.p;
            bool closed = false;
            const char *afterFirstLine = nullptr; // where reading resumes when never closed
            while (r.p < r.end) {
                char d = *r.p++;
                if (d == c) {
                    closed = true;
                    break;
                }
                if (d == '\n') {
                    ++r.line;
                    if (!afterFirstLine) {
                        afterFirstLine = r.p;
                    }
                }
                if (c == '"' && d == '\\' && r.p < r.end) {
                    d = *r.p++;
                    if (d == '\n') {
                        ++r.line;
                    }
                }
                cur.push_back(d);
            }
            if (!closed) {
                // Drop the statement and go on with the next line, not the end of the text.
                if (afterFirstLine) {
                    r.p = afterFirstLine;
                    r.line = quoteLine + 1;
                }
                error = "line " + std::to_string(quoteLine) + ": unterminated quote";
                words.clear();
                return true;
            }
            continue;
        }
        inWord = true;
        cur.push_back(c);
        ++r.p;
    }
    finishWord();
    return !words.empty() || !error.empty();
}

} // namespace

void parseText(QwUciPackage *pkg, const char *text, size_t len) {
    Reader r{text, text + len, 1};
    std::vector<std::string> w;
    std::string error;
    QwUciSection *section = nullptr;
    int line = 1;
    while (readStatement(r, w, error, line)) {
        if (!error.empty()) {
            pkg->errors.push_back(error);
            continue;
        }
        auto fail = [&](const char *why) {
            pkg->errors.push_back("line " + std::to_string(line) + ": " + why);
        };
        const std::string &kw = w[0];
        // A NUL cannot be handed out in a C string nor written back, so the line goes.
        bool nul = false;
        for (const auto &word : w) {
            nul = nul || std::memchr(word.data(), '\0', word.size()) != nullptr;
        }
        if (nul) {
            fail("NUL in statement");
            continue;
        }
        if (kw == "package") {
            if (w.size() != 2) {
                fail("package needs one name");
            }
            continue;
        }
        if (kw == "config") {
            if (w.size() < 2 || w.size() > 3 || w[1].empty()) {
                fail("config needs a type and at most a name");
                section = nullptr; // options up to the next section are dropped too
                continue;
            }
            auto s = std::make_unique<QwUciSection>();
            s->type = w[1];
            if (w.size() == 3) {
                s->name = w[2];
            }
            section = s.get();
            pkg->sections.push_back(std::move(s));
            continue;
        }
        if (kw == "option" || kw == "list") {
            if (!section) {
                fail("option outside a section");
                continue;
            }
            if (w.size() != 3 || w[1].empty()) {
                fail("option needs a name and one value");
                continue;
            }
            bool list = kw == "list";
            QwUciOption *opt = nullptr;
            for (auto &o : section->options) {
                if (o.name == w[1]) {
                    opt = &o;
                    break;
                }
            }
            if (!opt) {
                section->options.push_back(QwUciOption{w[1], list, {}});
                opt = &section->options.back();
            }
            if (list) {
                if (!opt->isList) { // a plain value of that name becomes the first element
                    opt->isList = true;
                }
                opt->values.push_back(w[2]);
            } else {
                opt->isList = false; // a later plain option replaces what was there
                opt->values.assign(1, w[2]);
            }
            continue;
        }
        fail("unknown keyword");
    }
}

} // namespace qwuci
