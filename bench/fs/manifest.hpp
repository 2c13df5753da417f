// The manifest that bench/fs/run writes for the reference servers: one line
// a file, "KIND<TAB>PATH<TAB>CONTENT_FILE", KIND "T" for a file skarnfs
// renders from a template and "C" for a copied one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace manifest {

// Reads a whole file into a string of exactly its size, so that a server's
// resident memory is the tree's content and no more.
inline bool readWhole(const std::string& file, std::string& out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (ok && got < out.size()) {
            const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

// Calls `add(templated, path, content)` for each line of the manifest at
// `file`, with the content read whole; `add` returns false to refuse the
// path. Says what went wrong on standard error, prefixed with `program`,
// and returns false at the first bad line, unreadable file or refusal.
template <class Add>
bool read(const char* program, const char* file, Add&& add) {
    std::ifstream in(file);
    if (!in) {
        std::cerr << program << ": cannot read " << file << "\n";
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto t1 = line.find('\t');
        const auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos || (line.compare(0, t1, "T") != 0 && line.compare(0, t1, "C") != 0)) {
            std::cerr << program << ": bad manifest line: " << line << "\n";
            return false;
        }
        std::string content;
        if (!readWhole(line.substr(t2 + 1), content)) {
            std::cerr << program << ": cannot read " << line.substr(t2 + 1) << "\n";
            return false;
        }
        if (!add(line[0] == 'T', std::string_view(line).substr(t1 + 1, t2 - t1 - 1), std::move(content))) {
            std::cerr << program << ": bad path in manifest line: " << line << "\n";
            return false;
        }
    }
    return true;
}

}  // namespace manifest
