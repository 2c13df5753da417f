-- An nginx reverse proxy whose configuration is rendered from options.
--
-- Mount it and check the result with nginx's own checker (see README.md):
--
--   mkdir -p mnt /tmp/skarnfs-nginx
--   skarnfs site.lua mnt &
--   until mountpoint -q mnt; do sleep 0.1; done
--   nginx -t -e stderr -c "$PWD/mnt/nginx.conf"
--
-- nginx reads a configuration file only up to the size that stat reports:
-- the rendered-size mode makes every rendered file report its true size.
sk.setSizes("rendered")

-- The options, seen by nginx.conf.skt as `opt`. Change them while mounted
-- (nginx, when it runs, reloads by itself; see the end of this file):
--   echo 'sk.opt.port = 9090' > mnt/_skfs/eval
sk.opt.server_name = "app.example.org"
sk.opt.listen = "127.0.0.1"
sk.opt.port = 8080
sk.opt.workers = 2
-- The application servers behind the proxy; one "server" line each.
sk.opt.upstreams = { "127.0.0.1:9001", "127.0.0.1:9002" }
sk.opt.connect_timeout = 5    -- seconds; in proxy.conf
-- Where nginx writes its pid file, logs and temporary files. /tmp keeps
-- the example runnable without root; a real set-up would use /run/nginx
-- and /var/log/nginx.
sk.opt.run_dir = "/tmp/skarnfs-nginx"

-- The nginx program that checks and reloads the configuration (Debian
-- keeps it in /usr/sbin, which a user's PATH may lack).
sk.opt.nginx = "nginx"

-- Options changed through the eval file survive a restart: after each eval
-- they are saved to options.json beside this file, and read back over the
-- defaults above at the next start. Delete it to go back to the defaults.
sk.keepOptions("options.json")

sk.addFile("nginx.conf.skt")   -- rendered, shown as nginx.conf
sk.addFile("proxy.conf.skt")   -- included by nginx.conf, rendered too

-- After each change made through _skfs/eval: check the new configuration
-- and, when it passes and nginx runs, reload nginx with it. sk.spawn does
-- not wait for the command, which matters: nginx reads the mount, and the
-- mount answers only once the eval is over. What nginx says, and how the
-- command ended, goes to the log (and to mnt/_skfs/log).
local function quoted(s)
  return "'" .. tostring(s):gsub("'", [['\'']]) .. "'"
end
sk.onEval(function()
  local nginx = quoted(sk.opt.nginx) .. " -e stderr -p " .. quoted(sk.opt.run_dir .. "/")
      .. ' -c "$SKARNFS_MOUNTPOINT/nginx.conf"'
  local pidfile = quoted(sk.opt.run_dir .. "/nginx.pid")
  sk.spawn(nginx .. " -t -q || exit 1\n"
      .. "if [ ! -s " .. pidfile .. " ]; then echo 'nginx is not running: nothing to reload'; exit 0; fi\n"
      .. nginx .. " -s reload && echo reloaded",
      { name = "nginx-reload" })
end)
