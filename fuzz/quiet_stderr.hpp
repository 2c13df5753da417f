// Keeps a target's log lines (every failed render logs one) out of the
// fuzzer's output. Included by exactly one source file of a target.
//
// libFuzzer's -close_fd_mask=2 points file descriptor 2 at /dev/null once,
// before the first input, while libFuzzer itself and the sanitizers' reports
// go on writing to a duplicate of the real standard error. Adding the flag
// here, unless the command line already sets one, keeps the statistics and
// crash reports in the run's log. LLVMFuzzerInitialize runs before libFuzzer
// reads its flags. The corpus replay of the normal test suite never calls it
// and keeps its log lines, which help to read a failing replay.
#pragma once

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) return 0;
    static std::vector<char*> args;
    static char flag[] = "-close_fd_mask=2";
    args.assign(*argv, *argv + *argc);
    args.push_back(flag);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}
