# Sourced by the scripts that install Debian packages.
#
# apt_wait COMMAND...: runs an apt-get command line and, while another process (a desktop's
# updater, unattended-upgrades, a second build) holds apt's locks, waits for them for up to
# ten minutes instead of failing at once. Every call also passes -o DPkg::Lock::Timeout=600,
# which makes apt-get itself wait for dpkg's lock; apt-get update takes the package lists' lock
# instead, which that option does not cover (apt 2.6), so a run that failed on a lock is repeated.
apt_wait() {
    local deadline=$((SECONDS + 600)) errors status
    errors=$(mktemp)
    while :; do
        status=0
        "$@" 2>"$errors" || status=$?
        if [ "$status" -ne 0 ] && grep -q 'Could not get lock' "$errors" && [ "$SECONDS" -lt "$deadline" ]; then
            echo "apt's lock is held by another process; waiting for it" >&2
            sleep 5
            continue
        fi
        cat "$errors" >&2
        rm -f "$errors"
        return "$status"
    done
}
