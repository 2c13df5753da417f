export EDITOR=vim
export PATH="$HOME/bin:/usr/local/bin:$PATH"
