# copied unchanged
export EDITOR=vi
