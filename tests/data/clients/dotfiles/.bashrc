# ~/.bashrc: copied unchanged
[ -z "$PS1" ] && return
alias ll='ls -alF'
export HISTCONTROL=ignoreboth
