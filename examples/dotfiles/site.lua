-- A user's dotfiles, rendered from one set of options.
--
--   mkdir -p ~/cfg && skarnfs site.lua ~/cfg -- -o auto_unmount &
--   git config -f ~/cfg/.gitconfig --list
--   ~/cfg/bin/sysinfo
--
-- README.md shows how to link the files into the home directory.

-- Every rendered file reports its true size, so that bash can source
-- .bashrc (it reads a sourced file only up to the size that stat reports).
sk.setSizes("rendered")

sk.opt.name = "Ada Lovelace"
sk.opt.email = "ada@example.org"
sk.opt.editor = "vim"
sk.opt.work = false                     -- true switches to the work identity
sk.opt.work_email = "ada@corp.example"
sk.opt.aliases = {
  { "ll", "ls -l" },
  { "la", "ls -A" },
  { "gs", "git status --short" },
}
sk.opt.path = { "$HOME/bin", "$HOME/.local/bin" }

-- What an eval changes (echo 'sk.opt.work = true' > ~/cfg/_skfs/eval) is
-- saved to options.json beside this file and read back over the defaults
-- above at the next mount. Delete it to go back to the defaults.
sk.keepOptions("options.json")

-- Everything below home/ appears at the root of the mount: files ending in
-- ".skt" are rendered (and lose the suffix), the others are copied.
sk.addPath("home", "")
