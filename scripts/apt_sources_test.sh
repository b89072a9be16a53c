#!/usr/bin/env bash
# scripts/apt-sources.sh on sample apt configurations: both source formats,
# options, components, disabled and already deb-src entries. The result must
# be what apt itself accepts (apt-get --print-uris update reads it and fetches
# nothing).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/apt-sources.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- both formats at once -------------------------------------------------------
etc="$work/etc"
mkdir -p "$etc/sources.list.d"
cat >"$etc/sources.list" <<'EOF'
# the main archive
deb [arch=amd64 signed-by=/usr/share/keyrings/mirror.gpg] http://mirror.invalid/archive stable main contrib non-free
   deb-src [arch=amd64 signed-by=/usr/share/keyrings/mirror.gpg] http://mirror.invalid/archive stable main contrib non-free
deb http://mirror.invalid/archive stable-updates main   # trailing comment

deb-src http://sources-only.invalid/archive testing main
deb-src  http://sources-only.invalid/archive   testing main
#deb http://commented.invalid/archive stable main
EOF
cat >"$etc/sources.list.d/extra.list" <<'EOF'
deb [ signed-by=/etc/apt/keyrings/extra.asc ] https://extra.invalid/apt bookworm main
EOF
cat >"$etc/sources.list.d/archive.sources" <<'EOF'
Types: deb
# a comment inside the stanza
URIs: http://mirror.invalid/archive
Suites: bookworm bookworm-updates
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/mirror.gpg

types: deb deb-src
URIs: http://security.invalid/archive-security
Suites: bookworm-security
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
URIs: http://disabled.invalid/archive
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://security.invalid/archive-security
Suites: bookworm-security
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----
EOF
cat >"$etc/sources.list.d/ignored.sources.disabled" <<'EOF'
Types: deb
URIs: http://ignored.invalid/archive
Suites: bookworm
Components: main
EOF
apt_deb_src_sources "$work/out" "$etc/sources.list" "$etc/sources.list.d/" \
  || fail "apt_deb_src_sources failed on the sample configuration"

cat >"$work/want.list" <<'EOF'
deb-src [arch=amd64 signed-by=/usr/share/keyrings/mirror.gpg] http://mirror.invalid/archive stable main contrib non-free
deb-src http://mirror.invalid/archive stable-updates main   # trailing comment
deb-src http://sources-only.invalid/archive testing main
deb-src [ signed-by=/etc/apt/keyrings/extra.asc ] https://extra.invalid/apt bookworm main
EOF
cat >"$work/want.sources" <<'EOF'
Types: deb-src
# a comment inside the stanza
URIs: http://mirror.invalid/archive
Suites: bookworm bookworm-updates
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/mirror.gpg

Types: deb-src
URIs: http://security.invalid/archive-security
Suites: bookworm-security
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----

EOF
diff -u "$work/want.list" "$work/out/sources.list" || fail "one-line entries"
diff -u "$work/want.sources" "$work/out/sources.list.d/system.sources" || fail "deb822 stanzas"

# apt reads what was written: every source index it would fetch, no binary one.
mkdir -p "$work/lists/partial"
uris=$(apt-get -o "Dir::Etc::SourceList=$work/out/sources.list" \
  -o "Dir::Etc::SourceParts=$work/out/sources.list.d" -o "Dir::State::Lists=$work/lists" \
  -o "Debug::NoLocking=1" -o "APT::Get::List-Cleanup=0" --print-uris update 2>"$work/apt.err") \
  || fail "apt-get does not accept the written sources: $(cat "$work/apt.err")"
if grep -q -i -E '^(E|W):' "$work/apt.err"; then fail "apt-get complains: $(cat "$work/apt.err")"; fi
for suite in mirror.invalid/archive/dists/stable/ mirror.invalid/archive/dists/stable-updates/ \
  sources-only.invalid/archive/dists/testing/ extra.invalid/apt/dists/bookworm/ \
  mirror.invalid/archive/dists/bookworm/ mirror.invalid/archive/dists/bookworm-updates/ \
  security.invalid/archive-security/dists/bookworm-security/; do
  grep -q "$suite" <<<"$uris" || fail "apt would not fetch $suite: $uris"
done
grep -q "/source/Sources" <<<"$uris" || fail "apt would fetch no source index: $uris"
grep -q "binary-" <<<"$uris" && fail "apt would fetch a binary index: $uris"
for absent in disabled.invalid ignored.invalid commented.invalid; do
  grep -q "$absent" <<<"$uris" && fail "apt would fetch $absent"
done

# --- only deb822, the layout of a fresh installation ------------------------------
mkdir -p "$work/etc2/sources.list.d"
cp "$etc/sources.list.d/archive.sources" "$work/etc2/sources.list.d/"
apt_deb_src_sources "$work/out2" "$work/etc2/sources.list" "$work/etc2/sources.list.d" \
  || fail "apt_deb_src_sources failed without a sources.list"
[ ! -s "$work/out2/sources.list" ] || fail "entries appeared from a missing sources.list"
diff -u "$work/want.sources" "$work/out2/sources.list.d/system.sources" || fail "deb822 alone"

# --- nothing enabled: an error that says so --------------------------------------
mkdir -p "$work/etc3/sources.list.d"
printf '# deb http://mirror.invalid/archive stable main\n' >"$work/etc3/sources.list"
if apt_deb_src_sources "$work/out3" "$work/etc3/sources.list" "$work/etc3/sources.list.d" \
  2>"$work/err3"; then
  fail "no error without any enabled source"
fi
grep -q "no enabled apt source" "$work/err3" || fail "the error does not say why: $(cat "$work/err3")"

if [ $failures -ne 0 ]; then exit 1; fi
echo "apt-sources: all cases passed"
