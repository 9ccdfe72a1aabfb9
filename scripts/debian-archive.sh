# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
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
#
# A source that no index lists any more (only in the archive's pool) is
# proven by its uploader instead: the debian-keyring package of a suite's
# signed index (by the chain above) -> gpgv on the .dsc with that keyring ->
# SHA-256 of each file named in the verified .dsc.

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
# packages too). An empty VERSION takes the one the index lists.
debian_binary() {
  local suite="$1" index="$2" pkg="$3" version="$4" dest="$5" mirror stanza
  mirror="$(debian_mirror)" || return 1
  debian_index "$suite" "$index" "$(dirname "$dest")/index" || return 1
  [ -n "$version" ] || version="$(debian_stanza_latest "$(dirname "$dest")/index/$index" "$pkg")"
  stanza="$(debian_stanza "$(dirname "$dest")/index/$index" "$pkg" "$version")"
  [ -n "$stanza" ] || { echo "debian-archive: $suite has no $pkg $version" >&2; return 1; }
  debian_fetch "$mirror/$(sed -n 's/^Filename: //p' <<<"$stanza")" "$dest" || return 1
  debian_check_sha256 "$dest" "$(sed -n 's/^SHA256: //p' <<<"$stanza")"
}

# debian_dsc_files DSC KEYRING OUT: verifies DSC's signature against KEYRING
# and writes "SHA256 NAME" per file it lists to OUT, read from the signed
# text alone (what gpgv writes out), never from text around it.
debian_dsc_files() {
  local dsc="$1" keyring="$2" out="$3" text
  text="$(dirname "$out")/$(basename "$dsc").verified"
  rm -f "$text" "$out"
  gpgv --keyring "$keyring" --output "$text" "$dsc" 2>"$text.log" || {
    cat "$text.log" >&2
    echo "debian-archive: $(basename "$dsc") does not verify against $keyring" >&2
    return 1
  }
  sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$text" |
    awk 'NF == 3 && length($1) == 64 && $1 ~ /^[0-9a-f]+$/ && $3 ~ /^[A-Za-z0-9][A-Za-z0-9.+~_-]*$/ {print $1, $3}' >"$out"
  [ -s "$out" ] || { echo "debian-archive: $(basename "$dsc") lists no files" >&2; return 1; }
}

# debian_stanza_latest INDEX PACKAGE: the version of PACKAGE the index
# lists (the highest, should it list more than one).
debian_stanza_latest() {
  awk -v p="$2" '/^Package: / {pk = $2} /^Version: / && pk == p {print $2}' "$1" |
    sort -V | tail -1
}

# debian_uploader_keyring SUITE DIR: leaves the Debian developers' keyring of
# SUITE's debian-keyring package (checked against SUITE's signed Packages
# index) at DIR/debian-keyring.gpg and prints its path.
debian_uploader_keyring() {
  local suite="$1" dir="$2"
  mkdir -p "$dir"
  debian_binary "$suite" main/binary-amd64/Packages debian-keyring "" "$dir/debian-keyring.deb" || return 1
  rm -rf "$dir/keyring"
  dpkg-deb -x "$dir/debian-keyring.deb" "$dir/keyring" || return 1
  [ -s "$dir/keyring/usr/share/keyrings/debian-keyring.gpg" ] || {
    echo "debian-archive: $suite's debian-keyring holds no debian-keyring.gpg" >&2; return 1; }
  echo "$dir/keyring/usr/share/keyrings/debian-keyring.gpg"
}

# debian_pool_files BASEURL DSC KEYRING DIR: with DSC (already in DIR)
# verified against KEYRING, downloads every file it lists from BASEURL into
# DIR, each checked against the SHA-256 the signed .dsc gives.
debian_pool_files() {
  local base="$1" dsc="$2" keyring="$3" dir="$4" sum name
  debian_dsc_files "$dsc" "$keyring" "$dir/files" || return 1
  while read -r sum name; do
    if [ ! -f "$dir/$name" ]; then
      debian_fetch "$base/$name" "$dir/$name" || {
        echo "debian-archive: cannot fetch $name" >&2; return 1; }
    fi
    debian_check_sha256 "$dir/$name" "$sum" || { rm -f "$dir/$name"; return 1; }
  done <"$dir/files"
}

# debian_pool_source SUITE PACKAGE VERSION DIR: downloads a source package
# straight from the archive's pool into DIR (its .dsc included), trusted
# through its uploader's signature and SUITE's debian-keyring.
debian_pool_source() {
  local suite="$1" pkg="$2" version="$3" dir="$4" mirror prefix base keyring dsc
  mirror="$(debian_mirror)" || return 1
  case "$pkg" in lib?*) prefix="${pkg:0:4}" ;; *) prefix="${pkg:0:1}" ;; esac
  base="$mirror/pool/main/$prefix/$pkg"
  keyring="$(debian_uploader_keyring "$suite" "$dir/keyring")" || return 1
  dsc="$dir/${pkg}_${version#*:}.dsc"
  debian_fetch "$base/$(basename "$dsc")" "$dsc" || {
    echo "debian-archive: cannot fetch $(basename "$dsc") from the pool" >&2; return 1; }
  debian_pool_files "$base" "$dsc" "$keyring" "$dir"
}
