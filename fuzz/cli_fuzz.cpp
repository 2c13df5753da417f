// The command-line parser on arbitrary argument vectors. Input: arguments
// separated by NUL bytes. The parse is checked against a model written from
// the manual page (OPTIONS, DIAGNOSTICS), not from the parser: a table of
// the kinds of argument, each with what it yields, and the one rule that a
// parse with any option-shaped argument before "--" fails with
// InvalidArguments after writing one line per unknown option.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "skfs/cli.hpp"

namespace {

enum class Kind {
    endOfOptions,  // the first "--": nothing after it is examined
    longOption,    // "--NAME" or "--NAME=VALUE": "The option NAME does not exist"
    shortOptions,  // "-XY...": "The option -X does not exist" per letter, then
                   // "Short command line options are not supported."
    positional,    // anything else, a lone "-" included (it is no option)
};

// skarnfs(1), OPTIONS: "An argument that begins with - before any -- is
// reported as an error"; "after the first -- nothing is examined". The first
// row that matches applies.
struct Row {
    const char* says;
    bool (*matches)(std::string_view arg);
    Kind kind;
};
const Row kRules[] = {
    {"the first -- ends the options", [](std::string_view a) { return a == "--"; }, Kind::endOfOptions},
    {"--NAME[=VALUE] is an unknown long option", [](std::string_view a) { return a.substr(0, 2) == "--"; },
     Kind::longOption},
    {"-LETTERS are unknown short options", [](std::string_view a) { return a.size() >= 2 && a[0] == '-'; },
     Kind::shortOptions},
    {"everything else is a positional argument", [](std::string_view) { return true; }, Kind::positional},
};

Kind kindOf(std::string_view arg) {
    for (const Row& r : kRules)
        if (r.matches(arg)) return r.kind;
    std::abort();  // the last row matches everything
}

struct Expected {
    bool fails = false;
    std::vector<std::string> positionals;
    std::string errors;  // the lines written for unknown options
};

Expected model(const std::vector<std::string>& args) {
    Expected e;
    for (std::size_t k = 1; k < args.size(); ++k) {
        const std::string& a = args[k];
        switch (kindOf(a)) {
        case Kind::endOfOptions:
            // The lines already written stand; what follows is not examined.
            if (!e.fails) e.positionals.insert(e.positionals.end(), args.begin() + static_cast<long>(k) + 1, args.end());
            return e;
        case Kind::longOption: {
            const std::string name = a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
            e.errors += "The option " + name + " does not exist\n";
            e.fails = true;
            break;
        }
        case Kind::shortOptions:
            for (std::size_t i = 1; i < a.size(); ++i) e.errors += std::string("The option -") + a[i] + " does not exist\n";
            e.errors += "Short command line options are not supported.\n";
            e.fails = true;
            break;
        case Kind::positional: e.positionals.push_back(a); break;
        }
    }
    return e;
}

std::string contents(int fd) {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int errfd = ::memfd_create("cli-fuzz-errors", MFD_CLOEXEC);
    if (errfd < 0 || ::ftruncate(errfd, 0) != 0 || ::lseek(errfd, 0, SEEK_SET) != 0) std::abort();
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

    auto r = skfs::parseArgs(sk::heapAllocator(), argv, errfd);
    const Expected e = model(args);

    if (contents(errfd) != e.errors) std::abort();
    if (e.fails) {
        if (r || r.error() != skfs::ProgramError::InvalidArguments) std::abort();
        return 0;
    }
    if (!r || r->size() != e.positionals.size()) std::abort();
    for (std::size_t k = 0; k < e.positionals.size(); ++k)
        if (std::string_view((*r)[k]) != e.positionals[k]) std::abort();
    return 0;
}
