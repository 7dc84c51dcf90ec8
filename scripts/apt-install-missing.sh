# Sourced by the install scripts: installs those of the given Debian packages that are missing.
# Quick when everything is present: apt is touched only for missing packages.
# Usage: apt_install_missing LABEL PACKAGE...
apt_install_missing() {
  local label=$1
  shift
  local missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  echo "$label: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
