-- The skarn file that the tutorial in the top-level README.md builds step
-- by step. Mount it from this directory:
--
--   mkdir -p mnt && skarnfs site.lua mnt
--
-- and read the files in mnt/ from another shell.

-- 1. An option and an inline template.
sk.opt.name = "world"
sk.addString("hello.txt", "Hello, <% opt.name %>!\n")

-- 2. A template file: app.conf.skt is rendered and shown as app.conf.
sk.opt.port = 8080
sk.opt.features = { "gzip", "http2" }
sk.addFile("app.conf.skt")

-- 3. A file copied byte for byte.
sk.addFile("robots.txt")

-- 4. A whole directory: dotfiles/ appears as home/, its .skt files rendered.
sk.addPath("dotfiles", "home")

-- 5. A partial: template text rendered on the spot, with its own `opt`.
local vhost = [[
server {
    server_name <% opt.host %>;
    root /srv/<% opt.root or opt.host %>;
}
]]
function vhost_block(site)
  return sk.doTemplate(vhost, { opt = site, name = "vhost" })
end
sk.opt.sites = { { host = "example.org" }, { host = "www.example.org", root = "example.org" } }
sk.addString("sites.conf", "<! for _, s in ipairs(opt.sites) do !><% vhost_block(s) %><! end !>")

-- 6. JSON from a Lua table.
sk.addString("settings.json", "<% sk.toJSON({ name = opt.name, port = opt.port, features = opt.features }, true) %>\n")

-- 7. An executable script: greet.skt sets its mode to 755.
sk.addFile("greet.skt", "bin/greet")

-- 8. A post-processor: hosts.skt hands its output to squeeze().
function squeeze(text)
  return (text:gsub("\n+", "\n"):gsub("^\n", ""))
end
sk.opt.hosts = { { ip = "192.0.2.10", name = "db" }, { ip = "192.0.2.20", name = "web" } }
sk.addFile("hosts.skt")
