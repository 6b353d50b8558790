#!/bin/sh
# Test fixtures for code signatures, made with the openssl command line only.
#
#   codesign-fixture.sh ca     <dir> <name> <subject>        self-signed anchor: <dir>/<name>.pem, .key
#   codesign-fixture.sh leaf   <dir> <name> <subject> <ca>   signer certified by <ca> (a name in <dir>)
#   codesign-fixture.sh self   <dir> <name> <subject>        self-signed signer (no anchor knows it)
#   codesign-fixture.sh sign   <program> <dir> <name>        signs a bundle folder or a plain file
#
# Subjects are openssl -subj texts, e.g. "/O=Example Org/CN=Signer".
set -eu

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }

# One line per file: sha256, two spaces, the path relative to the bundle; sorted bytewise; the
# signature folder left out; a link hashed by its target text.
manifest() {
    if [ -d "$1" ]; then
        (cd "$1" && find . \( -type f -o -type l \) ! -path './Contents/_CodeSignature/*' -printf '%P\n' |
            LC_ALL=C sort | while IFS= read -r f; do
                if [ -L "$f" ]; then
                    h=$(printf '%s' "$(readlink "$f")" | sha256sum | cut -c1-64)
                else
                    h=$(sha256sum <"$f" | cut -c1-64)
                fi
                printf '%s  %s\n' "$h" "$f"
            done)
    else
        printf '%s  %s\n' "$(sha256sum <"$1" | cut -c1-64)" "$(basename "$1")"
    fi
}

cmd=$1
shift
case "$cmd" in
ca | self)
    dir=$1 name=$2 subject=$3
    newkey "$dir/$name.key"
    openssl req -new -x509 -key "$dir/$name.key" -subj "$subject" -days 3650 -out "$dir/$name.pem"
    ;;
leaf)
    dir=$1 name=$2 subject=$3 ca=$4
    newkey "$dir/$name.key"
    openssl req -new -key "$dir/$name.key" -subj "$subject" -out "$dir/$name.csr"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$ca.pem" -CAkey "$dir/$ca.key" -CAcreateserial \
        -days 3650 -out "$dir/$name.pem" 2>/dev/null
    ;;
sign)
    program=$1 dir=$2 name=$3
    if [ -d "$program" ]; then
        mkdir -p "$program/Contents/_CodeSignature"
        out="$program/Contents/_CodeSignature/signature.p7s"
    else
        out="$program.p7s"
    fi
    # Signings that share the key folder run at the same time: each signs its own manifest, and
    # the last one left beside the key is a whole one.
    own=$(mktemp "$dir/.manifest.XXXXXX")
    manifest "$program" >"$own"
    openssl cms -sign -binary -md sha256 -in "$own" -signer "$dir/$name.pem" \
        -inkey "$dir/$name.key" -outform DER -out "$out" || { rm -f "$own"; exit 1; }
    mv -f "$own" "$dir/manifest.txt"
    ;;
*)
    echo "unknown command: $cmd" >&2
    exit 2
    ;;
esac
