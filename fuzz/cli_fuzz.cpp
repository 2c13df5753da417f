// The command-line parser on arbitrary argument vectors. Input: arguments
// separated by NUL bytes. Properties: parsing ends with a positional list or
// one of its named errors; a successful parse never saw an option-shaped
// argument before "--" and keeps every other argument in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "skfs/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> args{"skarnfs"};
    std::string cur;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    if (!cur.empty()) args.push_back(cur);
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());

    auto r = skfs::parseArgs(sk::heapAllocator(), argv, devnull);

    // What the parse must yield, computed independently.
    std::vector<std::string> expect;
    bool bad = false, rest = false;
    for (std::size_t k = 1; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (rest) expect.push_back(a);
        else if (a == "--") rest = true;
        else if (a.size() > 1 && a[0] == '-') bad = true;
        else expect.push_back(a);
    }
    if (bad) {
        if (r || r.error() != skfs::ProgramError::InvalidArguments) std::abort();
        return 0;
    }
    if (!r || r->size() != expect.size()) std::abort();
    for (std::size_t k = 0; k < expect.size(); ++k)
        if (std::string_view((*r)[k]) != expect[k]) std::abort();
    return 0;
}
