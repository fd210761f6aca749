# install_packages.sh: sourced (". scripts/install_packages.sh") by the
# scripts that install Debian packages; it defines two functions.
#
#   install_packages PACKAGE...
#
# Installs those of the packages that are missing, and nothing when none is.
# As root it runs apt-get itself, otherwise through sudo when sudo is there;
# without either it prints the exact command to run and exits nonzero. On a
# system without apt it names the packages and exits nonzero. It needs no
# program beyond dpkg, apt-get, id and sudo.
install_packages() {
    if ! command -v dpkg >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
        echo "This system has no apt. Install the equivalents of these Debian packages:"
        echo "  $*"
        exit 1
    fi
    missing=""
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0

    install="DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600$missing"
    if [ "$(id -u)" -eq 0 ]; then
        sudo=""
    elif command -v sudo >/dev/null 2>&1; then
        sudo="sudo"
    else
        echo "missing:$missing"
        echo "Run as root, then try again:"
        echo "  apt-get update && $install"
        exit 1
    fi
    echo "installing:$missing"
    $sudo apt-get update -qq -o DPkg::Lock::Timeout=600
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 $missing
}

#   enable_architecture ARCH
#
# Lets dpkg install packages of another architecture (as i386 on amd64),
# when it does not yet; install_packages then updates the package lists
# before it installs such a package. Root, sudo or the command to run, as
# install_packages.
enable_architecture() {
    if ! command -v dpkg >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
        echo "This system has no apt. Install the equivalents of Debian's $1 packages."
        exit 1
    fi
    for arch in $(dpkg --print-architecture) $(dpkg --print-foreign-architectures); do
        [ "$arch" = "$1" ] && return 0
    done
    if [ "$(id -u)" -eq 0 ]; then
        sudo=""
    elif command -v sudo >/dev/null 2>&1; then
        sudo="sudo"
    else
        echo "dpkg does not install $1 packages here. Run as root, then try again:"
        echo "  dpkg --add-architecture $1"
        exit 1
    fi
    echo "enabling the $1 architecture (dpkg --add-architecture $1)"
    $sudo dpkg --add-architecture "$1"
}
