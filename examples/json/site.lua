-- A JSON configuration for a service, built from Lua tables by sk.toJSON.
--
--   mkdir -p mnt && skarnfs site.lua mnt &
--   until mountpoint -q mnt; do sleep 0.1; done
--   jq . mnt/service.json
--   echo 'sk.opt.log.level = "debug"' > mnt/_skfs/eval
--   jq -r .log.level mnt/service.json          # debug
--
-- See README.md for what sk.toJSON does with each kind of Lua value.

sk.opt.name = "billing"
sk.opt.port = 8443
sk.opt.log = { level = "info", json = true }
sk.opt.sample_rate = 0.25               -- written as 2.5e-1, which is valid JSON
sk.opt.replicas = { "db1.internal", "db2.internal" }
sk.opt.limits = { requests_per_second = 200, body_bytes = 1048576 }

-- The whole file is one value block. The configuration is assembled when
-- the file is opened, so it always reflects the options of that moment.
sk.addString("service.json", [[
<% sk.toJSON(config(opt), true) %>
]])

-- The same data, compact, for programs that want one line.
sk.addString("service.min.json", "<% sk.toJSON(config(opt)) %>\n")

-- Templates can call globals, so the shape of the file lives in one Lua
-- function instead of in template text.
function config(o)
  return {
    service = { name = o.name, port = o.port },
    log = o.log,
    sample_rate = o.sample_rate,
    -- An empty Lua table has no keys, so sk.toJSON writes it as {}: a list
    -- that may be empty must be checked by the reader, or left out.
    replicas = #o.replicas > 0 and o.replicas or nil,
    limits = o.limits,
    debug = o.log.level == "debug",
  }
end
