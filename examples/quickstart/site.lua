-- The quickstart skarn file. It runs once when skarnfs mounts; everything it
-- declares appears in the mount, rendered afresh on every open with the
-- options as they are at that moment.

-- Options: templates see this table as `opt`. Change it live with
--   echo 'sk.opt.user = "you"' > MOUNTPOINT/_skfs/eval
sk.opt.user = "world"
sk.opt.port = 8080
sk.opt.features = { "gzip", "http2" }

-- A template given inline: <% expr %> writes a value, <! code !> runs Lua.
-- Text between blocks is kept byte for byte, newlines included, so the loop
-- opens at the end of a line and closes before the next line break.
sk.addString("motd", [[
Hello, <% opt.user %>!<! for i, f in ipairs(opt.features) do !>
  feature <% i %>: <% f %><! end !>
]])

-- A template file: "app.conf.skt" is rendered and shown as "app.conf".
sk.addFile("app.conf.skt")

-- A plain file, copied byte for byte.
sk.addFile("README.txt")

-- A whole directory, shown under "home/": ".skt" files are rendered, the
-- rest copied.
sk.addPath("dotfiles", "home")

-- JSON for programs that read it.
sk.addString("settings.json", "<% sk.toJSON(opt, true) %>\n")
