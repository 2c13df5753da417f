-- A small machine set-up: a user's dotfiles, a web server site and a deploy
-- script, rendered from templates, plus files copied as they are.
sk.opt.user = "ada"
sk.opt.email = "ada@example.org"
sk.opt.editor = "vim"
sk.opt.server = {
  name = "example.org",
  port = 8080,
  workers = 4,
  upstreams = { "10.0.0.1:9000", "10.0.0.2:9000" },
}

sk.addPath("dotfiles", "home/ada")
sk.addFile("nginx/site.conf.skt", "etc/nginx/sites-enabled/example.conf")
sk.addFile("bin/deploy.sh.skt", "usr/local/bin/deploy")
sk.addFile("static/logo.bin", "srv/www/logo.bin") -- written by the test
sk.addString("etc/motd", "Welcome to <% opt.server.name %>, <% opt.user %>!\n")
