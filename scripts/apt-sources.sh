# Sourced, not run: deb-src entries made from the system's own apt sources,
# for scripts that fetch source packages through a private apt configuration
# (scripts/build-openh264.sh, scripts/build-windows-deps.sh, scripts/build-xdpw.sh). Whatever archives
# and mirrors the system uses, the sources come from the same places.
#
#   apt_deb_src_sources OUT [SOURCE_LIST SOURCE_PARTS]
#
# Reads the one-line entries of SOURCE_LIST and SOURCE_PARTS/*.list and the
# deb822 stanzas of SOURCE_PARTS/*.sources (by default the files apt itself
# reads: Dir::Etc::sourcelist and Dir::Etc::sourceparts) and writes
#   OUT/sources.list                 one "deb-src" line for each enabled entry
#   OUT/sources.list.d/system.sources  each enabled stanza with "Types: deb-src"
# Options ([signed-by=...], Signed-By:, Components:, comments) are kept as they
# are; entries that are already deb-src are kept, and an entry that is both
# deb and deb-src is written once. Returns 1, with a message, when the system
# has no enabled entry at all. For apt: -o Dir::Etc::SourceList=OUT/sources.list
# -o Dir::Etc::SourceParts=OUT/sources.list.d.
apt_deb_src_sources() {
  local out=$1 list=${2:-} parts=${3:-}
  if [ -z "$list" ] || [ -z "$parts" ]; then
    local SL="" SP=""
    eval "$(apt-config shell SL Dir::Etc::sourcelist/f SP Dir::Etc::sourceparts/d)"
    list=${list:-$SL} parts=${parts:-$SP}
  fi
  parts=${parts%/}
  mkdir -p "$out/sources.list.d"
  local one_line=() stanzas=() f
  [ -f "$list" ] && one_line+=("$list")
  for f in "$parts"/*.list; do [ -f "$f" ] && one_line+=("$f"); done
  for f in "$parts"/*.sources; do [ -f "$f" ] && stanzas+=("$f"); done

  # One-line form: "deb [options] URI suite [component...]"; comments and
  # other types are left out.
  awk '
    { sub(/^[[:space:]]+/, ""); sub(/[[:space:]]+$/, "") }
    /^#/ || $0 == "" { next }
    $1 == "deb" { sub(/^deb/, "deb-src") }
    $1 == "deb-src" {
      key = $0; gsub(/[[:space:]]+/, " ", key)
      if (!seen[key]++) print
    }
  ' /dev/null "${one_line[@]}" >"$out/sources.list"

  # deb822 form: stanzas separated by empty lines; field names are
  # case-insensitive, a continuation line starts with a space (a Signed-By
  # key block), "#" lines are comments.
  local stanza
  for stanza in "${stanzas[@]}" /dev/null; do cat "$stanza"; echo; done | awk '
    function flush(   i, key) {
      if (n > 0 && types && enabled) {
        key = ""
        for (i = 1; i <= n; i++) if (lines[i] !~ /^#/) key = key lines[i] "\n"
        if (!seen[key]++) {
          for (i = 1; i <= n; i++) print lines[i]
          print ""
        }
      }
      n = 0; types = 0; enabled = 1
    }
    BEGIN { n = 0; types = 0; enabled = 1 }
    { sub(/[[:space:]]+$/, "") }
    $0 == "" { flush(); next }
    tolower($1) == "types:" {
      for (i = 2; i <= NF; i++) if ($i == "deb" || $i == "deb-src") types = 1
      lines[++n] = "Types: deb-src"
      next
    }
    tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
    { lines[++n] = $0 }
    END { flush() }
  ' >"$out/sources.list.d/system.sources"

  if [ ! -s "$out/sources.list" ] && [ ! -s "$out/sources.list.d/system.sources" ]; then
    echo "apt-sources: no enabled apt source in $list or $parts/*.list, *.sources" >&2
    return 1
  fi
}
