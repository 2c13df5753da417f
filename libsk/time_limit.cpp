// sk.setTimeLimit(seconds): the time limit of every chunk of user code (see
// sk/watchdog.hpp).
#include <cmath>

#include "sk/api.hpp"
#include "sk/watchdog.hpp"

namespace sk {

Result<int> lSetTimeLimit(lua_State* L) {
    const lua_Number seconds = luaL_checknumber(L, 1);
    if (!(seconds >= 0) || !std::isfinite(seconds)) return luaL_argerror(L, 1, "a number of seconds, 0 or more");
    watchdog::setTimeLimit(static_cast<double>(seconds));
    return 0;
}

}  // namespace sk
