// A fresh scratch folder for one test: under $ORVO_TEST_TMP when the test run set it, else under /tmp.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::test {

// Creates "<base>/<tag>.XXXXXX" and returns its path; "" when it cannot be created.
inline std::string make_scratch_dir(std::string_view tag) {
    const char* base = std::getenv("ORVO_TEST_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(tag) + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

}  // namespace orvo::test
