// sk.setSizes: how getattr reports the size of declared files.
#include <lua.hpp>

#include "sk/api.hpp"
#include "sk/lua_access.hpp"
#include "sk/script_state.hpp"

namespace sk {

Result<int> lSetSizes(lua_State* L) {
    // The order of SizesMode.
    static const char* const kModes[] = {"zero", "rendered", nullptr};
    const int mode = luaL_checkoption(L, 1, nullptr, kModes);
    getState(L).setSizes(mode == 1 ? SizesMode::rendered : SizesMode::zero);
    return 0;
}

}  // namespace sk
