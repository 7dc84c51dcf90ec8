# Sourced by the install scripts: installs those of the given Debian packages that are missing.
# Quick when everything is present: one query of dpkg's database, and apt is touched only for
# missing packages.
# Usage: apt_install_missing LABEL PACKAGE...
apt_install_missing() {
  local label=$1
  shift
  local missing=() installed
  # A package dpkg does not know at all gets no line (only a message on standard error).
  installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null | awk '$2 == "installed" { print $1 }') || true
  for p in "$@"; do
    grep -qxF -- "$p" <<<"$installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  echo "$label: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
