// os.execute and io.popen as the script state has them give what LuaJIT's
// own give: the wait status, a Lua file whose close waits for the command.
#include "lua_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class ChildCommands : public sk::test::LuaStateTest {};

TEST_F(ChildCommands, ExecuteGivesTheWaitStatus) {
    EXPECT_EQ(run("return os.execute('exit 0')"), "0");
    EXPECT_EQ(run("return os.execute('exit 3')"), "768");
    EXPECT_EQ(run("return os.execute('kill -TERM $$')"), "15");
    EXPECT_EQ(run("return os.execute()"), "1");
    EXPECT_EQ(run("return os.execute('no-such-program-here 2>/dev/null')"), "32512");
    // In a process group of its own, not skarnfs's.
    EXPECT_EQ(run("local f = io.popen('ps -o pgid= -p $$') local g = f:read('*n') f:close() return g == " +
                  std::to_string(::getpgrp()) + " and 'shared' or 'own'"),
              "own");
}

TEST_F(ChildCommands, PopenGivesALuaFileWhoseCloseWaits) {
    EXPECT_EQ(run("local f = io.popen('echo hi; echo there') local s = f:read('*a') "
                  "return io.type(f) .. ' ' .. s .. tostring(f:close()) .. ' ' .. io.type(f)"),
              "file hi\nthere\ntrue closed file");
    EXPECT_EQ(run("local f = io.popen('printf \"1 2\"') local a, b = f:read('*n', '*n') io.close(f) return a + b"), "3");
    char dir[] = "/tmp/skarnfs-popen-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string out = std::string(dir) + "/out";
    // A writing pipe: close returns once the command has written its file.
    EXPECT_EQ(run("local f = io.popen('sleep 0.2; cat > " + out + "', 'w') f:write('piped') return tostring(f:close())"),
              "true");
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "piped");
    std::remove(out.c_str());
    ::rmdir(dir);
    EXPECT_EQ(run("local f, msg, code = io.popen('true', 'x') return tostring(f) .. ' ' .. msg .. ' ' .. code"),
              "nil true: Invalid argument 22");
    // Files never closed are reaped by a later command; many in a row work.
    EXPECT_EQ(run("for i = 1, 300 do io.popen('true') if i % 50 == 0 then collectgarbage() end end "
                  "return io.popen('echo ok'):read('*l')"),
              "ok");
}

}  // namespace
