# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# Sourced by the setup scripts: fetches files of a Debian release from the
# archive this machine's apt already uses, each one proven by the release's
# signed index, without adding that release to apt (a newer release's binary
# entries would upgrade the machine) and without its .dsc (the archive does
# not serve every one).
#
# Chain of trust: InRelease, checked by gpgv against the Debian archive
# keyring (bookworm's debian-archive-keyring also carries the trixie keys) ->
# SHA-256 of the Sources/Packages index named in it -> SHA-256 of each file
# named in that index.

DEBIAN_KEYRING="${ZQ_DEBIAN_KEYRING:-/usr/share/keyrings/debian-archive-keyring.gpg}"

# zq_release: sets DEB_VERSION and SUITE (the source package), OVMF_PACKAGE,
# OVMF_VERSION and OVMF_SUITE (Debian's prebuilt firmware) for the release
# ZQ_EDK2 names in scripts/edk2-versions (default: its first, the newest).
zq_release() {
  local versions setting
  versions="$(dirname "${BASH_SOURCE[0]}")/edk2-versions"
  setting="${ZQ_EDK2:-$(awk '!/^#/ && NF {print $1; exit}' "$versions")}"
  read -r _ DEB_VERSION SUITE OVMF_PACKAGE OVMF_VERSION OVMF_SUITE \
    < <(awk -v s="$setting" '!/^#/ && $1 == s' "$versions") || true
  if [ -z "${DEB_VERSION:-}" ]; then
    echo "ZQ_EDK2=$setting is none of: $(awk '!/^#/ && NF {printf "%s ", $1}' "$versions")" >&2
    return 1
  fi
}

# The Debian archive base URL of the machine's apt entries (no host is named
# here): the repository of the index targets whose origin and label are
# plain "Debian" (not the security archive).
debian_mirror() {
  local uri
  uri="$(apt-get indextargets --format '$(REPO_URI)' 'Origin: Debian' 'Label: Debian' 2>/dev/null \
         | sort -u | head -1)"
  if [ -z "$uri" ]; then
    echo "debian-archive: no Debian archive among apt's entries (run apt-get update)" >&2
    return 1
  fi
  echo "${uri%/}"
}

# debian_fetch URL DEST: download to DEST by rename, so a half-written file
# never carries the final name.
debian_fetch() {
  curl -sSfL --retry 3 -o "$2.part" "$1" && mv -f "$2.part" "$2"
}

# debian_check_sha256 FILE SUM: fail loudly on a mismatch.
debian_check_sha256() {
  local got
  got="$(sha256sum "$1" | cut -d' ' -f1)"
  if [ "$got" != "$2" ]; then
    echo "debian-archive: $(basename "$1"): SHA-256 $got, the signed index says $2" >&2
    return 1
  fi
}

# debian_index SUITE INDEX DIR: leaves DIR/INDEX (e.g. main/source/Sources),
# uncompressed, after verifying the suite's signature and the index's hash.
debian_index() {
  local suite="$1" index="$2" dir="$3" mirror sum
  mirror="$(debian_mirror)" || return 1
  mkdir -p "$dir"
  debian_fetch "$mirror/dists/$suite/InRelease" "$dir/InRelease" || {
    echo "debian-archive: cannot fetch $suite's InRelease" >&2; return 1; }
  # Only what gpgv writes out is trusted: text around the signed block is not.
  rm -f "$dir/Release"
  gpgv --keyring "$DEBIAN_KEYRING" --output "$dir/Release" "$dir/InRelease" 2>"$dir/gpgv.log" || {
    cat "$dir/gpgv.log" >&2
    echo "debian-archive: $suite's InRelease does not verify against $DEBIAN_KEYRING" >&2
    return 1
  }
  sum="$(awk -v f="$index.xz" '/^SHA256:/ {s=1; next} /^[^ ]/ {s=0} s && $3 == f {print $1}' "$dir/Release")"
  [ -n "$sum" ] || { echo "debian-archive: $suite's Release lists no $index.xz" >&2; return 1; }
  mkdir -p "$dir/$(dirname "$index")"
  debian_fetch "$mirror/dists/$suite/$index.xz" "$dir/$index.xz" || return 1
  debian_check_sha256 "$dir/$index.xz" "$sum" || return 1
  xz -dc "$dir/$index.xz" >"$dir/$index"
}

# debian_stanza INDEX PACKAGE VERSION: the index stanza of that version.
debian_stanza() {
  awk -v p="$2" -v v="$3" '
    /^$/ { if (pk == p && ver == v) { found = 1; exit } st = ""; pk = ""; ver = ""; next }
    { st = st $0 "\n" }
    /^Package: / { pk = $2 }
    /^Version: / { ver = $2 }
    END { if (found || (pk == p && ver == v)) printf "%s", st }' "$1"
}

# debian_source SUITE PACKAGE VERSION DIR: downloads the source package's
# files other than the .dsc into DIR, each checked against the signed
# Sources index.
debian_source() {
  local suite="$1" pkg="$2" version="$3" dir="$4" mirror stanza directory sum name n=0
  mirror="$(debian_mirror)" || return 1
  debian_index "$suite" main/source/Sources "$dir/index" || return 1
  stanza="$(debian_stanza "$dir/index/main/source/Sources" "$pkg" "$version")"
  [ -n "$stanza" ] || { echo "debian-archive: $suite has no source $pkg $version" >&2; return 1; }
  directory="$(sed -n 's/^Directory: //p' <<<"$stanza")"
  while read -r sum _ name; do
    case "$name" in *.dsc|"") continue ;; esac
    debian_fetch "$mirror/$directory/$name" "$dir/$name" || {
      echo "debian-archive: cannot fetch $name" >&2; return 1; }
    debian_check_sha256 "$dir/$name" "$sum" || return 1
    n=$((n + 1))
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' <<<"$stanza")
  [ "$n" -gt 0 ] || { echo "debian-archive: no files listed for $pkg $version" >&2; return 1; }
}

# debian_binary SUITE INDEX PACKAGE VERSION DEST: downloads the .deb to DEST,
# checked against the signed Packages index INDEX (e.g.
# main/binary-amd64/Packages, which lists the architecture-independent
# packages too).
debian_binary() {
  local suite="$1" index="$2" pkg="$3" version="$4" dest="$5" mirror stanza
  mirror="$(debian_mirror)" || return 1
  debian_index "$suite" "$index" "$(dirname "$dest")/index" || return 1
  stanza="$(debian_stanza "$(dirname "$dest")/index/$index" "$pkg" "$version")"
  [ -n "$stanza" ] || { echo "debian-archive: $suite has no $pkg $version" >&2; return 1; }
  debian_fetch "$mirror/$(sed -n 's/^Filename: //p' <<<"$stanza")" "$dest" || return 1
  debian_check_sha256 "$dest" "$(sed -n 's/^SHA256: //p' <<<"$stanza")"
}
