# shellcheck shell=bash
# Shared by the CI stages that make a fresh Debian 12 root (sourced, not
# run): the mirror this machine's apt uses, the root itself, and the
# kernel's file systems in it for chroot.

# The first Debian archive in this machine's apt sources (deb822 .sources
# files or sources.list); nothing is written into the tree.
debian_mirror() {
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk 'tolower($1) == "uris:" && $2 !~ /security/ { print $2; exit }')
    [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $0 !~ /security/ {
        for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
        /etc/apt/sources.list 2>/dev/null)
    [ -n "$uri" ] || { echo "no Debian mirror in /etc/apt/sources*" >&2; return 1; }
    echo "$uri"
}

# make_root DIR PACKAGE...: Debian 12 minbase with those packages in DIR.
make_root() {
    local dir=$1 mirror include
    shift
    mirror=$(debian_mirror)
    include=$(IFS=,; echo "$*")
    echo "debootstrap --variant=minbase --include=$include bookworm $dir $mirror"
    debootstrap --variant=minbase --include="$include" bookworm "$dir" "$mirror" \
        >"$dir.debootstrap.log" 2>&1 || {
        tail -n 20 "$dir.debootstrap.log" >&2
        return 1
    }
    cp /etc/resolv.conf "$dir/etc/resolv.conf"
    trust_local_cas "$dir"
}

# trust_local_cas DIR: the certificate authorities this machine adds to
# Debian's (/usr/local/share/ca-certificates: a network whose egress
# inspects TLS has one), trusted in DIR too, so that what reaches a
# registry from here (npm) reaches it from the root. Read at run time;
# nothing of it is in the tree.
trust_local_cas() {
    local dir=$1
    compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null || return 0
    [ -x "$dir/usr/sbin/update-ca-certificates" ] || return 0
    mkdir -p "$dir/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$dir/usr/local/share/ca-certificates/"
    chroot "$dir" update-ca-certificates >/dev/null
}

# mount_kernel_fs DIR: /proc, /sys and /dev (with /dev/pts and /dev/shm)
# for commands chrooted into DIR. Run it in a mount namespace of its own
# (unshare --mount): the mounts then go when the stage ends, whatever way.
mount_kernel_fs() {
    local dir=$1
    mount -t proc proc "$dir/proc"
    mount --rbind /sys "$dir/sys"
    mount --rbind /dev "$dir/dev"
}
