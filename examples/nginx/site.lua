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

-- The options, seen by nginx.conf.skt as `opt`. Change them while mounted:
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

-- Options changed through the eval file survive a restart: after each eval
-- they are saved to options.json beside this file, and read back over the
-- defaults above at the next start. Delete it to go back to the defaults.
sk.keepOptions("options.json")

sk.addFile("nginx.conf.skt")   -- rendered, shown as nginx.conf
sk.addFile("proxy.conf.skt")   -- included by nginx.conf, rendered too
