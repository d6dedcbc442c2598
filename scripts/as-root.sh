# Sourced by the set-up scripts: running the steps that need root as root or through sudo.

# can_be_root: whether as_root can run anything (this is root, or there is a sudo).
can_be_root() {
    [[ $(id -u) -eq 0 ]] || command -v sudo >/dev/null 2>&1
}

# as_root COMMAND...: runs it as root: directly when this is root, else through sudo when there is
# one; returns 127 when neither holds.
as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        return 127
    fi
}
