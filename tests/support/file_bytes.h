// The whole content of a file, for comparing what a test wrote with what it reads back.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace orvo::test {

inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orvo::test
