// Reader for the known-answer files in tests/vectors: hex values in "Name = value" lines,
// records separated by blank lines, '#' lines are comments.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zaq::test {

using Record = std::map<std::string, std::vector<std::uint8_t>>;

// Each two digits make one byte, so "0aff" gives {0x0a, 0xff}. An empty string gives an empty
// vector, so a "Name =" line is stored as a zero-length value.
inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length: " + hex);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Stripping '\r' matters for CRLF files: std::getline may leave it on the line, and a blank
// separator would then not look empty.
inline std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Reads every record of tests/vectors/<name>.
inline std::vector<Record> read_vectors(const std::string& name) {
    const std::string path = std::string(ZAQ_VECTOR_DIR) + "/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<Record> records;
    Record current;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty()) {
            // The check keeps leading or repeated blank lines from adding empty records.
            if (!current.empty()) records.push_back(std::move(current));
            // A moved-from map has an unspecified state, so it is cleared before reuse.
            current.clear();
        } else if (line[0] != '#') {
            const auto eq = line.find('=');
            if (eq == std::string::npos) throw std::runtime_error("bad line in " + path + ": " + line);
            // A name repeated within a record overwrites the earlier value.
            current[trim(line.substr(0, eq))] = from_hex(trim(line.substr(eq + 1)));
        }
    }
    // Stores the last record when no blank line follows it.
    if (!current.empty()) records.push_back(std::move(current));
    return records;
}

}  // namespace zaq::test
